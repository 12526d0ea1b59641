#include "store/json_text.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "platform/os_path.hpp"
#include "store/paths.hpp"

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

struct TooDeep {};

// A string as Python's json.dumps(ensure_ascii=True) writes it, which is nlohmann's form with
// ensure_ascii: the short escapes, lowercase \u escapes for other controls and from DEL up,
// surrogate pairs above U+FFFF. Its strict handler refuses what is not UTF-8 (RFC 3629).
void append_string(std::string& out, const Json& text) {
    try {
        out += text.dump(-1, ' ', /*ensure_ascii=*/true);
    } catch (const Json::type_error&) {
        throw std::invalid_argument("text is not valid UTF-8");
    }
}

void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += format_stored_double(value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value);
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, Json(key));
                out += ": ";
                append_value(out, item);
            }
            out += '}';
            break;
        }
        default:
            throw std::invalid_argument("value has no JSON text form");
    }
}

// Reads a store file in blocks for the JSON reader and ends the input early at what can only
// be damage, remembering it so that the caller refuses the file:
// - a NUL byte: the reader would stop quietly there as if the text ended, so "{}\0garbage"
//   would pass as valid;
// - a stretch of more than MAX_JSON_RUN_WITHOUT_QUOTE bytes without a quotation mark: every
//   member of our stores has a quoted key, and the reader would otherwise hold an endless
//   unterminated string several times over (its buffer, its raw copy, its error message).
class GuardedFileBuffer final : public std::streambuf {
public:
    explicit GuardedFileBuffer(const std::string& path) : file_(platform::os_path(path), std::ios::binary) {}
    bool is_open() const { return file_.is_open(); }
    bool bad() const { return damaged_ || file_.bad(); }

protected:
    int_type underflow() override {
        if (damaged_) return traits_type::eof();
        file_.read(block_, sizeof block_);
        const std::streamsize got = file_.gcount();
        std::streamsize n = 0;
        for (; n < got; ++n) {
            const char c = block_[n];
            if (c == '\0' || ++run_without_quote_ > MAX_JSON_RUN_WITHOUT_QUOTE) {
                damaged_ = true;
                break;
            }
            if (c == '"') run_without_quote_ = 0;
        }
        if (n <= 0) return traits_type::eof();
        setg(block_, block_, block_ + n);
        return traits_type::to_int_type(block_[0]);
    }

private:
    std::ifstream file_;
    char block_[65536];
    std::size_t run_without_quote_ = 0;
    bool damaged_ = false;
};

template <typename Input>
std::optional<Json> parse_guarded(Input&& input) {
    const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_JSON_DEPTH) throw TooDeep{};
        return true;
    };
    try {
        Json parsed = Json::parse(std::forward<Input>(input), limit_depth, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string format_stored_double(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a stored number must be finite");

    // The shortest digits that read back as the same double, in the form d.ddde[+-]xx.
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, result.ptr);

    std::size_t pos = 0;
    std::string sign;
    if (sci[pos] == '-') {
        sign = "-";
        ++pos;
    }
    const std::size_t e = sci.find('e', pos);
    std::string digits;
    for (std::size_t k = pos; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    const int exponent = std::stoi(sci.substr(e + 1));
    const int ndigits = static_cast<int>(digits.size());
    // The value is 0.DIGITS x 10^point.
    const int point = exponent + 1;

    if (point <= -4 || point > 16) {
        std::string out = sign + digits.substr(0, 1);
        if (ndigits > 1) out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return out;
    }
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point < ndigits)
        return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    return sign + digits + std::string(static_cast<std::size_t>(point - ndigits), '0') + ".0";
}

std::string to_stored_string(const std::string& text) {
    std::string out;
    append_string(out, Json(text));
    return out;
}

std::string to_stored_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::optional<nlohmann::ordered_json> parse_json_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return parse_guarded(text);
}

namespace {

// Whether no array or object in `text` lies deeper than MAX_JSON_DEPTH, by its brackets outside
// strings. The parser's own callback could tell, but with a callback it walks an object's
// members again at the end of each of them, which costs the square of their number.
bool nesting_within_limit(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<nlohmann::json> parse_json_text_sorted(const std::string& text) {
    if (text.find('\0') != std::string::npos || !nesting_within_limit(text)) return std::nullopt;
    try {
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::ordered_json> parse_json_file(const std::string& path) {
    // Parsed straight from the file: garbage is refused at its first bytes, without reading
    // the rest of a large damaged file into memory.
    GuardedFileBuffer buffer(path);
    if (!buffer.is_open()) return std::nullopt;
    std::istream in(&buffer);
    auto parsed = parse_guarded(in);
    if (buffer.bad()) return std::nullopt;
    return parsed;
}

bool sax_parse_json_file(const std::string& path, nlohmann::json_sax<nlohmann::ordered_json>& sax) {
    GuardedFileBuffer buffer(path);
    if (!buffer.is_open()) return false;
    std::istream in(&buffer);
    try {
        if (!Json::sax_parse(in, &sax)) return false;
    } catch (const std::exception&) {
        return false;
    }
    return !buffer.bad();
}

}  // namespace qv
