// Drives the standalone Google emulator with Google's own Go client (Debian's
// golang-google-api-dev and golang-golang-x-oauth2-dev), built in GOPATH mode.
//
// If Google's client and the emulator disagree, the emulator is wrong: every step here must
// succeed, and what the emulator stored must be byte for byte what was uploaded. The Go client
// differs from the Python one where it matters: media that fits in one chunk goes as
// uploadType=multipart, chunks go by POST with X-GUploader-No-308: yes and expect a 200 that
// carries X-HTTP-Status-Code-Override: 308, and the oauth2 package refreshes a token before it
// expires rather than after a 401.
//
// Usage: google-go-client-proof --emulator PATH/TO/google-emulator
package main

import (
	"bytes"
	"context"
	"crypto/md5"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"strconv"
	"strings"
	"syscall"
	"time"

	"golang.org/x/oauth2"
	"google.golang.org/api/drive/v3"
	"google.golang.org/api/googleapi"
	"google.golang.org/api/option"
)

const (
	folderMime = "application/vnd.google-apps.folder"
	scope      = "https://www.googleapis.com/auth/drive.file"
	chunk      = 262144
)

type failure string

// check stops the proof at the first step that does not hold.
func check(cond bool, format string, args ...interface{}) {
	what := fmt.Sprintf(format, args...)
	if !cond {
		panic(failure(what))
	}
	fmt.Println("ok   " + what)
}

func must(err error, what string) {
	if err != nil {
		panic(failure(what + ": " + err.Error()))
	}
}

type emulator struct {
	cmd     *exec.Cmd
	base    string
	secrets string
}

func startEmulator(exe, work string) *emulator {
	portFile := filepath.Join(work, "port")
	e := &emulator{secrets: filepath.Join(work, "credentials.json")}
	e.cmd = exec.Command(exe, "--port-file", portFile, "--lifetime", "120",
		"--storage", filepath.Join(work, "storage"), "--client-secrets-out", e.secrets)
	must(e.cmd.Start(), "start the emulator")
	deadline := time.Now().Add(10 * time.Second)
	for {
		if text, err := os.ReadFile(portFile); err == nil {
			port, err := strconv.Atoi(strings.TrimSpace(string(text)))
			must(err, "read the emulator's port")
			e.base = fmt.Sprintf("http://127.0.0.1:%d", port)
			return e
		}
		if time.Now().After(deadline) {
			panic(failure("the emulator did not start"))
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// stop ends the emulator with SIGTERM and returns its exit code.
func (e *emulator) stop() int {
	if e.cmd.ProcessState != nil {
		return e.cmd.ProcessState.ExitCode()
	}
	_ = e.cmd.Process.Signal(syscall.SIGTERM)
	done := make(chan struct{})
	go func() { _ = e.cmd.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(5 * time.Second):
		_ = e.cmd.Process.Kill()
		<-done
	}
	return e.cmd.ProcessState.ExitCode()
}

// call is a request to the emulator's inspection endpoints.
func (e *emulator) call(method, path string, body interface{}, out interface{}) {
	var data io.Reader
	if body != nil {
		b, _ := json.Marshal(body)
		data = bytes.NewReader(b)
	}
	req, _ := http.NewRequest(method, e.base+path, data)
	resp, err := http.DefaultClient.Do(req)
	must(err, method+" "+path)
	defer resp.Body.Close()
	if out != nil {
		must(json.NewDecoder(resp.Body).Decode(out), "decode "+path)
	}
}

type treeItem struct {
	ID              string   `json:"id"`
	Name            string   `json:"name"`
	Parents         []string `json:"parents"`
	Size            int      `json:"size"`
	Sha256          string   `json:"sha256"`
	ContentVersions int      `json:"contentVersions"`
}

type loggedRequest struct {
	Method string `json:"method"`
	Path   string `json:"path"`
	Query  string `json:"query"`
	Kind   string `json:"kind"`
	Status int    `json:"status"`
}

func randomBytes(n int) []byte {
	b := make([]byte, n)
	_, err := rand.Read(b)
	must(err, "random bytes")
	return b
}

// authorize runs the installed-app flow with PKCE through the oauth2 package, following the
// authorisation page's redirect as a browser would (the emulator approves at once).
func authorize(ctx context.Context, conf *oauth2.Config) *oauth2.Token {
	verifier := base64.RawURLEncoding.EncodeToString(randomBytes(40))
	sum := sha256.Sum256([]byte(verifier))
	challenge := base64.RawURLEncoding.EncodeToString(sum[:])
	authURL := conf.AuthCodeURL("st-123", oauth2.AccessTypeOffline,
		oauth2.SetAuthURLParam("prompt", "consent"),
		oauth2.SetAuthURLParam("code_challenge", challenge),
		oauth2.SetAuthURLParam("code_challenge_method", "S256"))
	noRedirect := &http.Client{CheckRedirect: func(*http.Request, []*http.Request) error {
		return http.ErrUseLastResponse
	}}
	resp, err := noRedirect.Get(authURL)
	must(err, "open the authorisation page")
	resp.Body.Close()
	check(resp.StatusCode == http.StatusFound, "authorisation answers with a redirect")
	loc, err := url.Parse(resp.Header.Get("Location"))
	must(err, "parse the redirect")
	check(loc.Host == "127.0.0.1:1" && loc.Query().Get("state") == "st-123",
		"redirect goes to the loopback with state")
	tok, err := conf.Exchange(ctx, loc.Query().Get("code"), oauth2.SetAuthURLParam("code_verifier", verifier))
	must(err, "exchange the code")
	check(tok.TokenType == "Bearer" && tok.RefreshToken != "" && tok.Expiry.After(time.Now()),
		"code exchange with PKCE gives a grant")
	return tok
}

// recordingSource notes every access token the client's requests carry.
type recordingSource struct {
	src  oauth2.TokenSource
	seen []string
}

func (r *recordingSource) Token() (*oauth2.Token, error) {
	t, err := r.src.Token()
	if err == nil && (len(r.seen) == 0 || r.seen[len(r.seen)-1] != t.AccessToken) {
		r.seen = append(r.seen, t.AccessToken)
	}
	return t, err
}

func newService(ctx context.Context, base string, ts oauth2.TokenSource) *drive.Service {
	srv, err := drive.NewService(ctx, option.WithTokenSource(ts), option.WithEndpoint(base+"/drive/v3/"))
	must(err, "make the Drive service")
	return srv
}

func escapeQ(v string) string {
	return strings.ReplaceAll(strings.ReplaceAll(v, `\`, `\\`), `'`, `\'`)
}

func googleError(err error) *googleapi.Error {
	var ge *googleapi.Error
	if errors.As(err, &ge) {
		return ge
	}
	return nil
}

// expectedProgress is what the client reports after each chunk the emulator took: nothing for
// media sent in one multipart request, else the confirmed length after every chunk.
func expectedProgress(size int) []int64 {
	out := []int64{}
	if size < chunk {
		return out
	}
	for done := chunk; ; done += chunk {
		if done >= size {
			out = append(out, int64(size))
			return out
		}
		out = append(out, int64(done))
	}
}

// upload creates (no fileID) or updates a file with the content at path; an update with noMeta
// passes no metadata at all, Files.Update(id, nil), which the client sends as JSON null.
func upload(srv *drive.Service, path string, size int, parent, fileID string, noMeta bool) *drive.File {
	f, err := os.Open(path)
	must(err, "open "+path)
	defer f.Close()
	var progress []int64
	note := func(current, _ int64) { progress = append(progress, current) }
	media := []googleapi.MediaOption{googleapi.ChunkSize(chunk), googleapi.ContentType("application/octet-stream")}
	var got *drive.File
	what := "create"
	if fileID == "" {
		got, err = srv.Files.Create(&drive.File{Name: filepath.Base(path), Parents: []string{parent}}).
			Media(f, media...).ProgressUpdater(note).Fields("id").Do()
	} else {
		what = "update"
		meta := &drive.File{}
		if noMeta {
			what, meta = "update without metadata", nil
		}
		got, err = srv.Files.Update(fileID, meta).Media(f, media...).ProgressUpdater(note).Do()
	}
	must(err, fmt.Sprintf("%s %d bytes", what, size))
	if progress == nil {
		progress = []int64{}
	}
	check(reflect.DeepEqual(progress, expectedProgress(size)), "%s %d bytes: progress %v", what, size, progress)
	return got
}

func run(exe, work string) {
	emu := startEmulator(exe, work)
	defer func() {
		code := emu.stop()
		if r := recover(); r != nil {
			panic(r)
		}
		check(code == 0, "the emulator stops on SIGTERM with exit code 0")
	}()

	var secrets struct {
		Installed struct {
			ClientID     string `json:"client_id"`
			ClientSecret string `json:"client_secret"`
			AuthURI      string `json:"auth_uri"`
			TokenURI     string `json:"token_uri"`
		} `json:"installed"`
	}
	text, err := os.ReadFile(emu.secrets)
	must(err, "read credentials.json")
	must(json.Unmarshal(text, &secrets), "parse credentials.json")
	conf := &oauth2.Config{
		ClientID:     secrets.Installed.ClientID,
		ClientSecret: secrets.Installed.ClientSecret,
		Endpoint:     oauth2.Endpoint{AuthURL: secrets.Installed.AuthURI, TokenURL: secrets.Installed.TokenURI},
		RedirectURL:  "http://127.0.0.1:1/",
		Scopes:       []string{scope},
	}
	ctx := context.Background()
	tok := authorize(ctx, conf)
	tokens := &recordingSource{src: conf.TokenSource(ctx, tok)}
	srv := newService(ctx, emu.base, tokens)

	// Nested folders with names that need escaping, found again through files.list.
	names := []string{"QV proof", `it's a \ test`, "Zürich – ünïcödé 'q'"}
	var ids []string
	for _, name := range names {
		folder := &drive.File{Name: name, MimeType: folderMime}
		q := fmt.Sprintf("name = '%s' and mimeType = '%s' and trashed = false", escapeQ(name), folderMime)
		if len(ids) > 0 {
			folder.Parents = []string{ids[len(ids)-1]}
			q += fmt.Sprintf(" and '%s' in parents", ids[len(ids)-1])
		}
		created, err := srv.Files.Create(folder).Fields("id").Do()
		must(err, "create folder "+name)
		check(created.Id != "" && created.Name == "", "create %q answers only the id", name)
		found, err := srv.Files.List().Q(q).Spaces("drive").Fields("files(id, name)").Do()
		must(err, "list "+name)
		check(len(found.Files) == 1 && found.Files[0].Id == created.Id && found.Files[0].Name == name,
			"list finds %q by its escaped name", name)
		ids = append(ids, created.Id)
	}

	// A folder made by hand is outside drive.file's reach.
	emu.call("POST", "/_emulator/seed-folder-by-hand", map[string]string{"name": "by hand"}, nil)
	found, err := srv.Files.List().Q("name = 'by hand' and trashed = false").Fields("files(id)").Do()
	must(err, "list by hand")
	check(len(found.Files) == 0, "a folder made by hand is invisible")

	// A query the emulator does not serve is Google's 400, as the client parses it.
	_, err = srv.Files.List().Q("name contains 'x'").Do()
	ge := googleError(err)
	check(ge != nil && ge.Code == 400 && len(ge.Errors) == 1 && ge.Errors[0].Reason == "invalid",
		"an unsupported query is a 400 with reason invalid")

	// Paging through the client's own Pages loop.
	var paged []string
	pages := 0
	err = srv.Files.List().Q("trashed = false").PageSize(2).Fields("nextPageToken, files(id)").
		Pages(ctx, func(l *drive.FileList) error {
			pages++
			for _, f := range l.Files {
				paged = append(paged, f.Id)
			}
			return nil
		})
	must(err, "page through the folders")
	check(pages == 2 && reflect.DeepEqual(paged, ids), "two pages give every folder once, in order")

	// Uploads through create and update: one multipart request below a chunk, else 256 KiB
	// chunks; the update carries other content of another size, so a stale copy shows.
	type stored struct {
		name string
		data []byte
	}
	expected := map[string]stored{}
	nextSize := map[int]int{0: 1, 1: 0, chunk: chunk + 1, chunk + 1: 3 * chunk, 3 * chunk: chunk}
	for _, size := range []int{0, 1, chunk, chunk + 1, 3 * chunk} {
		path := filepath.Join(work, fmt.Sprintf("f%d.bin", size))
		must(os.WriteFile(path, randomBytes(size), 0o600), "write "+path)
		created := upload(srv, path, size, ids[len(ids)-1], "", false)
		check(created.Id != "" && created.Kind == "", "create of %d bytes answers only its id", size)
		data := randomBytes(nextSize[size])
		must(os.WriteFile(path, data, 0o600), "write "+path)
		// Without metadata: to 1 byte in one multipart request, to 3 chunks through a session.
		updated := upload(srv, path, len(data), "", created.Id, size == 0 || size == chunk+1)
		check(updated.Id == created.Id && updated.Kind == "drive#file", "update answers the file resource")
		expected[created.Id] = stored{filepath.Base(path), data}
	}

	var tree struct {
		Items []treeItem `json:"items"`
	}
	emu.call("GET", "/_emulator/tree", nil, &tree)
	byID := map[string]treeItem{}
	for _, it := range tree.Items {
		byID[it.ID] = it
	}
	for id, want := range expected {
		it := byID[id]
		sum := sha256.Sum256(want.data)
		check(it.Name == want.name && reflect.DeepEqual(it.Parents, []string{ids[len(ids)-1]}) &&
			it.Size == len(want.data) && it.Sha256 == hex.EncodeToString(sum[:]) && it.ContentVersions == 2,
			"stored %s: %d bytes, SHA-256 matches", want.name, len(want.data))
		resp, err := srv.Files.Get(id).Download()
		must(err, "download "+want.name)
		got, err := io.ReadAll(resp.Body)
		resp.Body.Close()
		must(err, "read "+want.name)
		check(bytes.Equal(got, want.data), "download of %s gives the same bytes", want.name)
		sums, err := srv.Files.Get(id).Fields("md5Checksum", "size").Do()
		must(err, "checksum of "+want.name)
		md5sum := md5.Sum(want.data)
		check(sums.Md5Checksum == hex.EncodeToString(md5sum[:]) && sums.Size == int64(len(want.data)),
			"Drive's md5Checksum and size of %s are those of its bytes", want.name)
	}
	check(reflect.DeepEqual(byID[ids[1]].Parents, []string{ids[0]}) &&
		reflect.DeepEqual(byID[ids[2]].Parents, []string{ids[1]}), "folders nest as created")

	// An access token the emulator expired is refused with Google's 401, as the client parses it.
	emu.call("POST", "/_emulator/expire-tokens", nil, nil)
	stale := *tok
	stale.AccessToken = tokens.seen[len(tokens.seen)-1]
	_, err = newService(ctx, emu.base, oauth2.StaticTokenSource(&stale)).Files.List().Q("trashed = false").Do()
	ge = googleError(err)
	check(ge != nil && ge.Code == 401 && len(ge.Errors) == 1 && ge.Errors[0].Reason == "authError",
		"an expired access token is a 401 with reason authError")

	// The oauth2 package refreshes a token that is about to expire before it sends the request.
	stale.Expiry = time.Now().Add(5 * time.Second)
	refreshing := &recordingSource{src: conf.TokenSource(ctx, &stale)}
	listed, err := newService(ctx, emu.base, refreshing).Files.List().
		Q(fmt.Sprintf("'%s' in parents", ids[len(ids)-1])).Fields("files(id)").Do()
	must(err, "list with a refreshed token")
	check(len(listed.Files) == len(expected) && len(refreshing.seen) == 1 && refreshing.seen[0] != stale.AccessToken,
		"a token about to expire is refreshed at the emulator's token endpoint")
	next, err := refreshing.Token()
	must(err, "the refreshed token")
	check(next.RefreshToken == tok.RefreshToken && next.Expiry.After(time.Now().Add(time.Minute)),
		"the refresh keeps the grant and gives a fresh expiry")

	var log struct {
		Requests []loggedRequest `json:"requests"`
	}
	emu.call("GET", "/_emulator/requests", nil, &log)
	multipart, chunks, tokenCalls := 0, 0, 0
	chunksOK := true
	for _, r := range log.Requests {
		switch r.Kind {
		case "upload_create", "upload_update":
			if strings.Contains(r.Query, "uploadType=multipart") {
				multipart++
				chunksOK = chunksOK && r.Status == 200
			}
		case "upload_chunk", "upload_status":
			chunks++
			chunksOK = chunksOK && r.Method == "POST" && r.Status == 200
		case "token":
			tokenCalls++
		}
	}
	// Below a chunk: the creates of 0 and 1 bytes and the updates to 1 and 0 bytes.
	check(multipart == 4, "media below one chunk went as %d multipart requests", multipart)
	check(chunks > 0 && chunksOK, "every one of %d chunk requests was a POST answered 200", chunks)
	check(tokenCalls == 2, "one code exchange and one refresh")
}

func main() {
	exe := flag.String("emulator", "", "path to google-emulator")
	flag.Parse()
	if *exe == "" {
		fmt.Fprintln(os.Stderr, "usage: google-go-client-proof --emulator PATH")
		os.Exit(2)
	}
	work, err := os.MkdirTemp("", "qv-google-go-proof-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer os.RemoveAll(work)
	code := 0
	func() {
		defer func() {
			if r := recover(); r != nil {
				f, ok := r.(failure)
				if !ok {
					panic(r)
				}
				fmt.Println("FAIL " + string(f))
				code = 1
			}
		}()
		run(*exe, work)
	}()
	if code == 0 {
		fmt.Println("all steps passed")
	}
	os.RemoveAll(work)
	os.Exit(code)
}
