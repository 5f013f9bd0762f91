#include "support/text.hpp"

#include "support/valuetext.hpp"

namespace orvella {

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::string trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (!r.valid || !isSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a UTF-8 continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune r = decodeRune(s.substr(start));
    if (!r.valid || r.size != s.size() - start || !isSpaceRune(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return std::string(s);
}

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace orvella
