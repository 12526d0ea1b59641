// The two small languages of Drive's files.list: the `q` search expression (only the terms a
// backup sends) and the `fields` partial-response selection.

#include "google_emulator/emulator_internal.hpp"

#include <set>
#include <stdexcept>

namespace qv::emu {
namespace {

// Turns a files.list search text into a DriveQuery and cuts a JSON resource down to the members a
// `fields` text names. parse_drive_query pulls words, signs and strings from QueryLexer one term
// at a time, and the order of those calls is the grammar. select_fields first has FieldsParser
// build a tree of FieldSel nodes, then apply walks that tree and the resource together. Both
// parsers hold a reference to their input and a position that moves forward, so the input must
// outlive them. Bad input of either language ends in std::invalid_argument.
class QueryLexer {
public:
    explicit QueryLexer(const std::string& s) : s_(s) {}

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool at_end() {
        skip_ws();
        return pos_ >= s_.size();
    }
    // Looks without consuming: the quote is what tells a `'id' in parents` term from a `field =
    // value` one.
    bool peek_quote() {
        skip_ws();
        return pos_ < s_.size() && s_[pos_] == '\'';
    }
    // A bare word: letters, digits and underscores.
    std::string word() {
        skip_ws();
        std::size_t start = pos_;
        // The cast matters: std::isalnum is undefined for a negative char, which bytes of UTF-8
        // text can be.
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        if (start == pos_) fail("expected a word");
        return s_.substr(start, pos_ - start);
    }
    void expect_equals() {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '=') fail("expected '='");
        ++pos_;
    }
    // A single-quoted string in which only \\ and \' are escapes.
    std::string quoted() {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '\'') fail("expected a quoted string");
        ++pos_;
        std::string out;
        // `'it\'s'` gives it's: the backslash takes the next character with it, so that quote does
        // not end the string.
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == '\'') return out;
            if (c == '\\') {
                if (pos_ >= s_.size()) fail("unterminated string");
                char e = s_[pos_++];
                if (e != '\\' && e != '\'') fail("unknown escape");
                out += e;
            } else {
                out += c;
            }
        }
    }
    [[noreturn]] void fail(const std::string& why) const {
        // The position is where reading stopped, after the offending word. `name = 'a' or` is
        // reported at 13, just past `or`.
        throw std::invalid_argument("Invalid query at " + std::to_string(pos_) + ": " + why);
    }

private:
    const std::string& s_;
    std::size_t pos_ = 0;
};

// The same value twice is harmless. Two different ones can match no item, so `name = 'a' and name
// = 'b'` sets contradictory and leaves the later value, b, in the slot.
void set_once(std::optional<std::string>& slot, std::string v, DriveQuery& q) {
    if (slot && *slot != v) q.contradictory = true;
    slot = std::move(v);
}

}  // namespace

DriveQuery parse_drive_query(const std::string& text) {
    DriveQuery q;
    QueryLexer lx(text);
    if (lx.at_end()) throw std::invalid_argument("Invalid query: empty");
    // One term per round. The end is tested only after a whole term, so a trailing `and` goes
    // round again and fails with "expected a word".
    while (true) {
        if (lx.peek_quote()) {
            std::string value = lx.quoted();
            if (lx.word() != "in") lx.fail("expected 'in'");
            if (lx.word() != "parents") lx.fail("expected 'parents'");
            // Parents are collected, not passed to set_once, because an item can have more than
            // one and several such terms can hold together.
            q.in_parents.push_back(std::move(value));
        } else {
            std::string field = lx.word();
            lx.expect_equals();
            if (field == "name") {
                set_once(q.name, lx.quoted(), q);
            } else if (field == "mimeType") {
                set_once(q.mime_type, lx.quoted(), q);
            } else if (field == "trashed") {
                std::string v = lx.word();
                if (v != "true" && v != "false") lx.fail("trashed takes true or false");
                bool b = v == "true";
                if (q.trashed && *q.trashed != b) q.contradictory = true;
                q.trashed = b;
            } else {
                lx.fail("unsupported field '" + field + "'");
            }
        }
        if (lx.at_end()) break;
        std::string conj = lx.word();
        if (conj != "and") lx.fail("only 'and' joins terms");
    }
    return q;
}

namespace {

// One node of a parsed field selection: name -> sub-selection (empty: the whole member).
struct FieldSel {
    std::map<std::string, FieldSel> members;
    // Set by `*` or by a name with nothing after it. It can stand beside members, as in
    // `files(id),files`, and then wins over them in apply.
    bool all = false;
};

class FieldsParser {
public:
    explicit FieldsParser(const std::string& s) : s_(s) {}

    FieldSel parse() {
        FieldSel root;
        parse_list(root);
        skip_ws();
        // parse_list returns at the first character it cannot use, so leftovers such as the `)` in
        // `id)` are caught here.
        if (pos_ != s_.size()) fail();
        return root;
    }

private:
    void skip_ws() {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    }
    void parse_list(FieldSel& into) {
        while (true) {
            // A path is required after each comma, so `id,` and an empty list `files()` both fail.
            parse_path(into);
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            return;
        }
    }
    // name, name/sub/..., name(list), *
    void parse_path(FieldSel& into) {
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '*') {
            ++pos_;
            into.all = true;
            return;
        }
        std::size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            ++pos_;
        if (start == pos_) fail();
        // operator[] reuses an existing node, so `files/id,files/name` merges into one `files`
        // node with two members.
        FieldSel& node = into.members[s_.substr(start, pos_ - start)];
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '/') {
            ++pos_;
            // The rest of the path belongs to the node just made: `files/id` builds the same tree
            // as `files(id)`.
            parse_path(node);
        } else if (pos_ < s_.size() && s_[pos_] == '(') {
            ++pos_;
            parse_list(node);
            skip_ws();
            if (pos_ >= s_.size() || s_[pos_] != ')') fail();
            ++pos_;
        } else {
            node.all = true;
        }
    }
    [[noreturn]] void fail() const { throw std::invalid_argument("Invalid field selection " + s_); }

    const std::string& s_;
    std::size_t pos_ = 0;
};

// The allowed names come from the resource's own `kind`. An empty set means the kind has no list
// here, and apply then accepts any name.
const std::set<std::string>& known_members(const json& resource) {
    static const std::set<std::string> file{"kind",
                                            "id",
                                            "name",
                                            "mimeType",
                                            "parents",
                                            "size",
                                            "sha256Checksum",
                                            "md5Checksum",
                                            "trashed",
                                            "explicitlyTrashed",
                                            "createdTime",
                                            "modifiedTime",
                                            "version",
                                            "ownedByMe",
                                            "originalFilename",
                                            "fileExtension",
                                            "description",
                                            "starred"};
    static const std::set<std::string> file_list{"kind", "nextPageToken", "incompleteSearch", "files"};
    static const std::set<std::string> none;
    std::string kind = resource.is_object() ? resource.value("kind", "") : "";
    if (kind == "drive#file") return file;
    if (kind == "drive#fileList") return file_list;
    return none;
}

// Recurses through value and selection in step. An array passes the same selection to each
// element, which is how `files(id)` reaches every file of a list; a scalar is returned whole.
json apply(const json& v, const FieldSel& sel, const std::string& whole) {
    if (sel.all && sel.members.empty()) return v;
    if (v.is_array()) {
        json out = json::array();
        for (const auto& e : v) out.push_back(apply(e, sel, whole));
        return out;
    }
    if (!v.is_object()) return v;
    const auto& known = known_members(v);
    json out = json::object();
    for (const auto& [name, sub] : sel.members) {
        // Checked against the known names, not the members present: `size` on a folder is just
        // left out, while `sizes` throws. This also runs when `*` is given, so `*,sizes` is
        // refused too.
        if (!known.empty() && !known.count(name))
            throw std::invalid_argument("Invalid field selection " + name);
    }
    // Keep the resource's own member order, as Google does.
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (sel.all) {
            out[it.key()] = it.value();
            continue;
        }
        auto m = sel.members.find(it.key());
        if (m != sel.members.end()) out[it.key()] = apply(it.value(), m->second, whole);
    }
    return out;
}

}  // namespace

json select_fields(const json& resource, const std::string& fields) {
    // No selection means the whole resource; the parser itself would reject an empty text.
    if (fields.empty()) return resource;
    FieldSel sel = FieldsParser(fields).parse();
    return apply(resource, sel, fields);
}

}  // namespace qv::emu
