/*
 * Decodes bytes as UTF-8 by hand and puts U+FFFD where they are invalid.
 */
#include "lossy_text.hpp"

namespace kestrun::footage::detail {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
      // 0x80 that two bytes must reach.
      ok = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so E2 82 41 gives two replacements and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace kestrun::footage::detail
