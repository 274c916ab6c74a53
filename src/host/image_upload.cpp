/*
 * Stores an uploaded image whose details come in the address's query and whose bytes come through
 * a reader. Each field is looked up by name, decoded and, where it is a number, parsed strictly;
 * the first bad one ends the upload with a 400 that names it. Once the fields pass, the storage
 * layer takes the request and the reader, and its result or error becomes a status with a JSON
 * body.
 */
#include "image_upload.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "store/storage.hpp"

namespace brushloom {
namespace {

// -1 tells decode_component that the escape is bad.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: a plus is a space and a literal plus must be escaped, so "a+b%2Bc" gives "a
// b+c".
std::optional<std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') c = ' ';
    else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    out.push_back(c);
  }
  return out;
}

UploadAnswer refused(int status, const std::string& text) { return {status, to_compact_json(nlohmann::json(text))}; }

template <typename Int>
std::optional<Int> parse_integer(const std::string& text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be one number in range: "12px" stops early, "-1" fails for an unsigned
  // type, and 4294967296 does not fit 32 bits.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

// The first field of that name wins, and keys are compared undecoded. nullopt stands for a missing
// field as well as a badly escaped value.
std::optional<std::string> query_field(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Moved on before the key is compared, so `continue` goes to the next field.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    const std::string_view key = part.substr(0, eq);
    if (key != name) continue;
    // A name without "=" counts as present but empty: "size" alone yields an empty text, which
    // parse_integer refuses.
    return decode_component(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
  }
  return std::nullopt;
}

UploadAnswer store_uploaded_image(const AppPaths& paths, std::string_view query, const BodyReader& read,
                                  std::string* stored_id) {
  StoreImageRequest request;
  const auto bad_field = [](std::string_view name, std::string_view expected) {
    return refused(400, "invalid upload field `" + std::string(name) + "`: expected " + std::string(expected));
  };
  const auto size_text = query_field(query, "size");
  const auto size = size_text ? parse_integer<std::uint64_t>(*size_text) : std::nullopt;
  if (!size) return bad_field("size", "the body's length in bytes");
  const auto source = query_field(query, "source");
  if (!source) return bad_field("source", "a text");
  request.source = *source;
  // Optional texts: each name is paired with the member it fills, which keeps its default when the
  // field is absent.
  for (const auto& [name, target] : {std::pair{"directory", &request.directory}, std::pair{"imageId", &request.image_id},
                                     std::pair{"taskId", &request.task_id}}) {
    if (auto value = query_field(query, name)) *target = std::move(*value);
  }
  if (auto text = query_field(query, "index")) {
    const auto index = parse_integer<std::uint32_t>(*text);
    if (!index) return bad_field("index", "an unsigned 32-bit integer");
    request.index = *index;
  }
  for (const auto& [name, target] : {std::pair{"createdAt", &request.created_at}, std::pair{"width", &request.width},
                                     std::pair{"height", &request.height}}) {
    if (auto text = query_field(query, name)) {
      const auto value = parse_integer<std::int64_t>(*text);
      if (!value) return bad_field(name, "a signed 64-bit integer");
      *target = *value;
    }
  }
  // Called last, so a bad field is refused before the body is handed on.
  auto stored = store_image_stream(paths, request, *size, read);
  if (stored) {
    // Set only on success, and only for a caller that passed a pointer.
    if (stored_id) *stored_id = stored->id;
    return {200, stored->to_json_text()};
  }
  // The listed kinds map to 400 or 413; the rest fall to 500.
  switch (stored.error().kind) {
    case ImageError::Kind::UnsupportedImage:
    case ImageError::Kind::Incomplete:
    case ImageError::Kind::PathUnavailable: return refused(400, stored.error().text());
    case ImageError::Kind::TooLarge: return refused(413, stored.error().text());
    default: return refused(500, stored.error().text());
  }
}

}  // namespace brushloom
