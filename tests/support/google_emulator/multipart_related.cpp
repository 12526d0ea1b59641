// The body of an uploadType=multipart request: multipart/related (RFC 2387), a JSON metadata
// part and a media part, split the way Google's upload front end reads it. Lines may end in
// CRLF (Go's and most clients) or LF alone (Python's email generator).

#include "google_emulator/emulator_internal.hpp"

#include <strings.h>

#include <stdexcept>

namespace qv::emu {

namespace {

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The boundary parameter of a multipart/related content type, or "" when it is not one.
std::string boundary_of(const std::string& content_type) {
    const auto semi = content_type.find(';');
    if (strcasecmp(trim(content_type.substr(0, semi)).c_str(), "multipart/related") != 0) return {};
    for (auto pos = semi; pos != std::string::npos;) {
        const auto next = content_type.find(';', pos + 1);
        const std::string param = trim(content_type.substr(pos + 1, next - pos - 1));
        pos = next;
        const auto eq = param.find('=');
        if (eq == std::string::npos || strcasecmp(trim(param.substr(0, eq)).c_str(), "boundary") != 0)
            continue;
        std::string value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Skips one line end at `pos` (CRLF or LF); npos when there is none.
std::size_t after_line_end(const std::string& s, std::size_t pos) {
    if (pos < s.size() && s[pos] == '\n') return pos + 1;
    if (pos + 1 < s.size() && s[pos] == '\r' && s[pos + 1] == '\n') return pos + 2;
    return std::string::npos;
}

[[noreturn]] void malformed(const char* message = "Malformed multipart body.") {
    throw std::invalid_argument(message);
}

MimePart parse_part(const std::string& text) {
    MimePart part;
    std::size_t pos = 0;
    for (;;) {  // header lines up to an empty line
        const auto eol = text.find('\n', pos);
        if (eol == std::string::npos) malformed();
        std::string line = text.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = eol + 1;
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) malformed();
        const std::string name = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            part.content_type = value;
        } else if (strcasecmp(name.c_str(), "Content-Transfer-Encoding") == 0) {
            // Identity encodings only: no Google client encodes media here.
            if (strcasecmp(value.c_str(), "binary") != 0 && strcasecmp(value.c_str(), "8bit") != 0 &&
                strcasecmp(value.c_str(), "7bit") != 0)
                malformed();
        }
    }
    part.body = text.substr(pos);
    return part;
}

}  // namespace

std::vector<MimePart> split_multipart_related(const std::string& content_type, const std::string& body) {
    const std::string boundary = boundary_of(content_type);
    if (boundary.empty()) throw std::invalid_argument("Bad content type. Please use multipart.");
    const std::string delimiter = "--" + boundary;

    // The first delimiter starts the body or a line; what comes before it is a preamble.
    std::size_t at = 0;
    if (body.rfind(delimiter, 0) != 0) {
        const auto nl = body.find("\n" + delimiter);
        if (nl == std::string::npos)
            throw std::invalid_argument("Invalid multipart request with 0 mime parts.");
        at = nl + 1;
    }
    std::vector<MimePart> parts;
    for (;;) {
        std::size_t pos = at + delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;  // the close delimiter
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        pos = after_line_end(body, pos);
        if (pos == std::string::npos) malformed();
        // The part ends at the line end before the next delimiter line.
        const auto next = body.find("\n" + delimiter, pos);
        if (next == std::string::npos) malformed("Missing end boundary in multipart body.");
        const std::size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
        parts.push_back(parse_part(body.substr(pos, end - pos)));
        at = next + 1;
    }
    if (parts.empty()) throw std::invalid_argument("Invalid multipart request with 0 mime parts.");
    return parts;
}

}  // namespace qv::emu
