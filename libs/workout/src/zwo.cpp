// The ZWO reader: one forward pass over expat's events, no document tree.
// Expat gives the byte offsets and stops at the first fault in stream order;
// with a default handler set it leaves entities declared in a DTD unexpanded,
// and attributes are read from the raw start tag, so a DTD has no effect.
#include "kestrun/workout/zwo.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <system_error>

#include "kestrun/wire/display.hpp"
#include "kestrun/wire/utf8.hpp"

namespace kestrun::workout {

namespace {

// Matched names arrive in lower case, and repeat_block is not handed one, so this spelling is what
// errors and warnings about a repeat show.
constexpr std::string_view kRepeatElement = "IntervalsT";
// The repetition number and the count in a block's set position are 16 bits wide. The cap also
// bounds one repeat element at 131070 blocks, two per repetition.
constexpr std::uint16_t kMostRepetitions = 65535;

// ---- text helpers ----------------------------------------------------------

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The UTF-8 forms of the code points with Unicode's White_Space property.
constexpr std::array<std::string_view, 25> kUnicodeSpaces = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Each loop goes round until a full pass over the table removes nothing, since one kind of space
// may hide another that stands earlier in the table. The result is a view into the caller's text
// and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (std::string_view space : kUnicodeSpaces) {
      if (s.starts_with(space)) {
        s.remove_prefix(space.size());
        more = true;
      }
    }
  }
  for (bool more = true; more;) {
    more = false;
    for (std::string_view space : kUnicodeSpaces) {
      if (s.ends_with(space)) {
        s.remove_suffix(space.size());
        more = true;
      }
    }
  }
  return s;
}

// Works on ASCII bytes alone and ignores the locale, so the bytes of a multi-byte UTF-8 sequence
// pass through unchanged.
void ascii_lower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// An element or attribute name as matched: the part after the last colon,
// letters A to Z in lower case.
std::string matched_name(std::string_view name) {
  // A namespace prefix is dropped without being looked up: "a:Power" and "Power" both give
  // "power". A name with no colon is taken whole.
  const auto colon = name.rfind(':');
  std::string out(colon == std::string_view::npos ? name : name.substr(colon + 1));
  ascii_lower(out);
  return out;
}

// When from_chars finds the digits out of range: whether the value is too
// large (else it is too small), from the place of its leading digit.
bool overflows(std::string_view digits) {
  // Called after from_chars has matched the whole text, so what follows the "e" is an optional
  // sign and digits. For "1e400" the lead is 1 and the exponent 400, and 401 > 0 means too large;
  // for "0.001e-400" they are -2 and -400, so too small.
  const auto e = digits.find_first_of("eE");
  const std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = digits.substr(e + 1);
    const bool negative = rest.starts_with('-');
    if (rest.starts_with('-') || rest.starts_with('+')) rest.remove_prefix(1);
    // The cap stops a long row of exponent digits from overflowing the sum; 2^40 times ten still
    // fits in a long long.
    for (char c : rest) exponent = std::min(exponent * 10 + (c - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  // Without a point, the point is taken to stand after the last digit.
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // The count of digits from the leading one up to the point, or minus the number of zeros between
  // the point and the leading digit: "250.5" gives 3, "0.5" gives 0 and "0.05" gives -1.
  const long long lead = first < point ? static_cast<long long>(point - first)
                                       : -static_cast<long long>(first - point - 1);
  return lead + exponent > 0;
}

// A decimal floating-point number with optional sign, fraction and exponent
// (also "inf" and "NaN"), trimmed of white space first; nullopt when the
// text is not one.
std::optional<double> number(std::string_view text) {
  std::string_view s = trim_unicode(text);
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is removed by hand. The second test is
  // needed because from_chars would otherwise accept the minus left over in "+-5".
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, so "250w" is not a number even though its digits parse.
  if (end != s.data() + s.size() || s.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched when it is out of range, so it is set here: "1e400"
    // becomes infinity and "1e-400" becomes zero. Neither counts as a syntax error.
    value = overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Folds an absent attribute, text that is no number, infinity and NaN into one nullopt. The caller
// decides what that means: an error for durations and power, no cue for cadence and text offsets.
std::optional<double> finite_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = number(*text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Rounds halves away from zero into [low, high]; `value` is finite.
template <class I>
I round_within(double value, double low, double high) {
  return static_cast<I>(std::clamp(std::round(value), low, high));
}

// Out-of-range cadences are pulled to the nearest bound and not refused: 300 becomes 255 and -5
// becomes 0.
std::uint8_t cadence_rpm(double value) { return round_within<std::uint8_t>(value, 0, 255); }

// "<rest of a reference>;" resolved when it is a predefined entity or a
// character reference; nullopt otherwise.
std::optional<std::string> resolve_reference(std::string_view name) {
  // Names are compared with case, as XML has it, so "LT" is not resolved.
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x')) {
    base = 16;
    name.remove_prefix(1);
  }
  // "#65" and "#x41" both end up as 65, the letter A. Parsing into an unsigned type refuses a
  // minus sign, and the end check refuses trailing characters such as those in "#65a".
  std::uint32_t cp = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), cp, base);
  if (ec != std::errc{} || end != name.data() + name.size() || name.empty()) return std::nullopt;
  // Zero, the surrogate range and anything above 0x10FFFF are not characters XML allows, so they
  // are turned away before the UTF-8 encoder sees them.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  wire::append_utf8(out, cp);
  return out;
}

std::string unresolved_text(std::string_view reference) {
  return "the entity reference " + std::string(reference) + " cannot be resolved";
}

ZwoError malformed(std::uint64_t position, std::string message) {
  return ZwoError{
      .kind = ZwoError::Kind::malformed_xml, .position = position, .message = std::move(message)};
}

// Leaves message and value unset; check_word adds the offending text and permille the offending
// number before the error is passed on.
ZwoError element_error(ZwoError::Kind kind, std::string_view element, std::uint64_t position) {
  return ZwoError{.kind = kind, .element = std::string(element), .position = position};
}

// ---- start tags ------------------------------------------------------------

// A start tag as written, and the position after it.
struct Tag {
  // A view into the reader's input, from the opening angle bracket to the closing one, so it is
  // valid only as long as that input is.
  std::string_view raw;
  // Errors and warnings report this offset, the byte just past the start tag, and not the place
  // where the tag begins.
  std::uint64_t position = 0;
};

// The first attribute whose name matches `wanted` (already as matched), its
// escapes resolved; nullopt when there is none. Expat has checked the tag's
// form already; the raw text is read so that the value is as written, with
// no DTD default or entity in it.
expected<std::optional<std::string>, ZwoError> attribute(const Tag& tag, std::string_view wanted) {
  // Walks the tag once from the left: skip the element name, then take name, equals sign and
  // quoted value in turn until a name matches. `wanted` must be in lower case without a prefix, or
  // nothing will match.
  const std::string_view raw = tag.raw;
  auto bad = [&] { return unexpected(malformed(tag.position, "malformed attribute list")); };
  std::size_t i = 0;
  if (!raw.starts_with('<')) return bad();
  while (i < raw.size() && !is_xml_space(raw[i]) && raw[i] != '/' && raw[i] != '>') ++i;
  while (true) {
    while (i < raw.size() && is_xml_space(raw[i])) ++i;
    if (i >= raw.size()) return bad();
    // Reaching the end of the tag is a success that holds an empty optional. Callers test twice
    // for this reason: first for a fault, then for absence.
    if (raw[i] == '/' || raw[i] == '>') return std::optional<std::string>{};
    const std::size_t name_start = i;
    while (i < raw.size() && !is_xml_space(raw[i]) && raw[i] != '=') ++i;
    const std::string_view name = raw.substr(name_start, i - name_start);
    while (i < raw.size() && is_xml_space(raw[i])) ++i;
    if (i >= raw.size() || raw[i] != '=') return bad();
    ++i;
    while (i < raw.size() && is_xml_space(raw[i])) ++i;
    if (i >= raw.size() || (raw[i] != '"' && raw[i] != '\'')) return bad();
    const char quote = raw[i++];
    // Only the same kind of quote closes the value, so an apostrophe may stand inside double
    // quotes, and a slash or angle bracket inside the value does not end the tag.
    const auto close = raw.find(quote, i);
    if (close == std::string_view::npos) return bad();
    const std::string_view value = raw.substr(i, close - i);
    // Moves past the value before the names are compared, so a skipped attribute is passed over
    // whole. Its references are not resolved and cannot cause an error here.
    i = close + 1;
    if (matched_name(name) != wanted) continue;

    std::string out;
    out.reserve(value.size());
    for (std::size_t k = 0; k < value.size();) {
      if (value[k] != '&') {
        out += value[k++];
        continue;
      }
      const auto semi = value.find(';', k);
      if (semi == std::string_view::npos) return bad();
      // Passes what lies between the ampersand and the semicolon: with k at 0 and the semicolon at
      // 4, "&amp;" gives the three characters "amp".
      auto resolved = resolve_reference(value.substr(k + 1, semi - k - 1));
      if (!resolved) {
        return unexpected(malformed(tag.position, unresolved_text(value.substr(k, semi - k + 1))));
      }
      out += *resolved;
      // Carries on after the semicolon, so resolved text is not scanned again: "&amp;lt;" yields
      // the four characters "&lt;" and not an angle bracket.
      k = semi + 1;
    }
    return std::optional<std::string>{std::move(out)};
  }
}

// ---- the reader ------------------------------------------------------------

enum class TextTarget : std::uint8_t {
  // Character data that arrives under this target is thrown away, which is how text in blocks and
  // in unknown elements is skipped.
  none,
  name,
  description,
  author,
  sport_type,
  duration_type,
  category,
  ftp_override,
};

// The block, or a repeat's blocks, of the block element that is open.
struct PendingBlock {
  std::string element{};
  std::uint64_t position = 0;
  // One block for a plain element. A repeat holds on and off parts in turn, with the on parts at
  // even indexes; add_text_cue computes its index from that order.
  std::vector<WorkoutBlock> blocks{};
  bool repeat = false;
  // The two part lengths are kept for placing cues in a repeat; for other blocks they stay zero
  // and are not read.
  std::uint32_t on_length = 0;
  std::uint32_t off_length = 0;
};

std::optional<std::uint16_t> ftp_override_of(std::string_view text) {
  const auto value = number(text);
  // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
  // Infinity passes and is clamped to 65535.
  if (!value || !(*value > 0)) return std::nullopt;
  return round_within<std::uint16_t>(*value, 0, 65535);
}

// Holds the state of one parse. The expat callbacks update it as tags and text go by, blocks wait
// in pending_ until their end tag, and finish() settles the defaults. Nothing is reset between
// parses, so an object serves for a single read(). It keeps a view of the input, which must stay
// alive until read() returns.
class ZwoReader {
 public:
  explicit ZwoReader(std::string_view text) : text_(text) {}

  expected<ZwoResult, ZwoError> read() {
    // Naming the encoding here overrides the one in the XML declaration. The smart pointer frees
    // the parser on every way out, while parser_ merely borrows it and must not be used after
    // read() returns.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                        &XML_ParserFree);
    if (!parser) return unexpected(malformed(0, "out of memory"));
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ZwoReader::on_start, &ZwoReader::on_end);
    XML_SetCharacterDataHandler(parser_, &ZwoReader::on_characters);
    XML_SetCdataSectionHandler(parser_, &ZwoReader::on_cdata_start, &ZwoReader::on_cdata_end);
    XML_SetCommentHandler(parser_, &ZwoReader::on_comment);
    XML_SetProcessingInstructionHandler(parser_, &ZwoReader::on_instruction);
    // Set, so that entities declared in a DTD come here unexpanded.
    XML_SetDefaultHandler(parser_, &ZwoReader::on_default);

    // XML_Parse takes its length as an int, so longer input is fed in pieces of 1 GiB. Expat's
    // byte index keeps counting across pieces, so offsets into text_ stay right.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    std::size_t done = 0;
    // The body runs at least once, so empty input still reaches expat as a final piece and is
    // reported as a document without a root.
    do {
      const std::size_t size = std::min(kChunk, text_.size() - done);
      const bool last = done + size == text_.size();
      const char* data = text_.empty() ? "" : text_.data() + done;
      if (XML_Parse(parser_, data, static_cast<int>(size), last ? 1 : 0) != XML_STATUS_OK) {
        // fail() stops the parser, which makes XML_Parse return an error status too. The reader's
        // own error must be looked at first, or the caller would get expat's message about an
        // aborted parse.
        if (error_) return unexpected(std::move(*error_));
        const XML_Index at = XML_GetCurrentByteIndex(parser_);
        return unexpected(malformed(at < 0 ? 0 : static_cast<std::uint64_t>(at),
                                    XML_ErrorString(XML_GetErrorCode(parser_))));
      }
      done += size;
    } while (done < text_.size());
    if (error_) return unexpected(std::move(*error_));
    return finish();
  }

 private:
  // ---- expat callbacks ----

  static ZwoReader& self(void* data) { return *static_cast<ZwoReader*>(data); }

  static void on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto& r = self(data);
    // Expat may still deliver a few callbacks after XML_StopParser, such as the end of an empty
    // element, so the handlers check for an error already recorded.
    if (r.error_) return;
    // Text before the tag belongs to the state before it, so it is flushed before start() can
    // change the target or clear what was collected.
    r.flush_run();
    r.start(matched_name(name), r.current_tag());
  }

  static void on_end(void* data, const XML_Char* name) {
    auto& r = self(data);
    if (r.error_) return;
    // Flushed first so that the last piece of text is already in collected_ when end() stores the
    // header value.
    r.flush_run();
    r.end(matched_name(name));
  }

  static void on_characters(void* data, const XML_Char* chars, int length) {
    auto& r = self(data);
    // CDATA content is left out of header values. Depth is not tested, so text in an element
    // nested inside a header element joins that header's value.
    if (r.error_ || r.in_cdata_ || r.target_ == TextTarget::none) return;
    const XML_Index at = XML_GetCurrentByteIndex(r.parser_);
    // A bare ampersand cannot occur in character data, so if the source byte at this event is one,
    // the characters came from a reference and must survive trimming.
    const bool reference = at >= 0 && static_cast<std::uint64_t>(at) < r.text_.size() &&
                           r.text_[static_cast<std::size_t>(at)] == '&';
    // The span runs from the start of the first reference's text to the end of the last one's, and
    // covers whatever lies between them.
    if (reference && r.kept_from_ == std::string::npos) r.kept_from_ = r.run_.size();
    r.run_.append(chars, static_cast<std::size_t>(length));
    if (reference) r.kept_to_ = r.run_.size();
  }

  static void on_cdata_start(void* data) {
    auto& r = self(data);
    // Closes the run before the section, so that text on the two sides is trimmed separately.
    r.flush_run();
    r.in_cdata_ = true;
  }

  static void on_cdata_end(void* data) { self(data).in_cdata_ = false; }

  // A comment ends a run like a tag does. "A ", a comment and " B" are trimmed to "A" and "B" and
  // then joined as "AB".
  static void on_comment(void* data, const XML_Char* /*text*/) { self(data).flush_run(); }

  static void on_instruction(void* data, const XML_Char* /*target*/, const XML_Char* /*text*/) {
    self(data).flush_run();
  }

  static void on_default(void* data, const XML_Char* chars, int length) {
    auto& r = self(data);
    // Before the root opens, this handler receives the XML declaration and the pieces of a DTD,
    // which are ignored.
    if (r.error_ || r.depth_ == 0) return;
    const std::string_view piece(chars, static_cast<std::size_t>(length));
    // Inside the root the only markup left to this handler is a reference
    // to an entity that a DTD declared (or that none did), and a DTD has no
    // effect here.
    if (piece.starts_with('&')) r.fail(malformed(0, unresolved_text(piece)));
  }

  // ---- state changes ----

  Tag current_tag() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    const auto start = static_cast<std::size_t>(std::max<XML_Index>(at, 0));
    const auto size = static_cast<std::size_t>(std::max(count, 0));
    return Tag{.raw = text_.substr(std::min(start, text_.size()), size), .position = start + size};
  }

  // The first error is the one kept. Passing XML_FALSE makes the stop final rather than a pause
  // that could be resumed.
  void fail(ZwoError error) {
    if (error_) return;
    error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Runs of character data between two pieces of markup are trimmed of XML
  // white space, except what a character reference wrote.
  void flush_run() {
    // Example: a space, a reference to a space, "x" and a space make a run of 4 with the kept span
    // 1 to 2. The front loop stops at 1 and the back loop at 3, so the referenced space and "x"
    // are collected.
    if (!run_.empty() && target_ != TextTarget::none) {
      std::size_t from = 0;
      std::size_t to = run_.size();
      while (from < to && from < kept_from_ && is_xml_space(run_[from])) ++from;
      // The npos test is needed here but not in the loop above: without a reference, every index
      // is below npos, which lets the front trim, but none is above it, which would block the
      // back.
      while (to > from && (kept_to_ == std::string::npos || to > kept_to_) &&
             is_xml_space(run_[to - 1])) {
        --to;
      }
      collected_.append(run_, from, to - from);
    }
    // The kept offsets index into run_, so the three must be reset together.
    run_.clear();
    kept_from_ = std::string::npos;
    kept_to_ = std::string::npos;
  }

  // Places an element by depth alone: 1 is the root, whose name is not checked, 2 the headers and
  // the workout element, 3 a block, 4 something inside a block. Deeper elements only move the
  // counter. inside_workout_ keeps the children of other depth 2 elements from being read as
  // blocks.
  void start(const std::string& name, const Tag& tag) {
    if (depth_ == 0) read_root_attributes(tag);
    ++depth_;
    if (depth_ == 2) {
      start_header(name, tag);
    } else if (depth_ == 3 && inside_workout_) {
      start_block(name, tag);
    } else if (depth_ == 4 && inside_workout_) {
      start_inside_block(name, tag);
    }
  }

  // The mirror of start(). The depth is lowered last, so the tests see the depth of the element
  // that is closing.
  void end(const std::string& name) {
    if (depth_ == 2) {
      end_header();
      if (name == "workout") inside_workout_ = false;
    } else if (depth_ == 3 && inside_workout_) {
      end_block();
    }
    if (depth_ > 0) --depth_;
  }

  void read_root_attributes(const Tag& tag) {
    // A fault in these two counts as the attribute being absent.
    if (auto category = attribute(tag, "category")) root_category_ = std::move(*category);
    if (auto ftp = attribute(tag, "ftpoverride")) root_ftp_override_ = std::move(*ftp);
  }

  void start_header(const std::string& name, const Tag& tag) {
    TextTarget target = TextTarget::none;
    if (name == "name") {
      target = TextTarget::name;
    } else if (name == "description") {
      target = TextTarget::description;
    } else if (name == "author") {
      target = TextTarget::author;
    } else if (name == "sporttype") {
      target = TextTarget::sport_type;
    } else if (name == "durationtype") {
      target = TextTarget::duration_type;
    } else if (name == "category") {
      target = TextTarget::category;
    } else if (name == "ftpoverride") {
      target = TextTarget::ftp_override;
    } else if (name == "workout") {
      // Returns with no text target set, so loose text between the blocks is dropped.
      inside_workout_ = true;
      return;
    } else if (name == "tags") {
      return;
    } else {
      // An unknown header costs a warning only: with no target its text is ignored, and its
      // children are not taken for blocks. Compare start_block, where an unknown name ends the
      // parse.
      warn(ZwoWarning::Kind::unknown_element, name, tag.position);
      return;
    }
    target_ = target;
    target_element_ = name;
    target_position_ = tag.position;
    collected_.clear();
  }

  // Runs for each depth 2 end tag and does nothing when that element had no text target. When a
  // header is repeated, a later name, description or author replaces the earlier one, even with
  // empty text.
  void end_header() {
    if (target_ == TextTarget::none) return;
    const TextTarget target = std::exchange(target_, TextTarget::none);
    std::string text = std::move(collected_);
    // A moved-from string has no guaranteed content, so it is cleared explicitly.
    collected_.clear();
    switch (target) {
      case TextTarget::name:
        workout_.name = std::move(text);
        break;
      case TextTarget::description:
        workout_.description = std::move(text);
        break;
      case TextTarget::author:
        workout_.author = std::move(text);
        break;
      case TextTarget::sport_type:
        // The sport and duration types are checked and not stored; their sole effect is to stop
        // the parse on a word that is not accepted.
        check_word(text, {"bike", "ride"}, ZwoError::Kind::sport_type);
        break;
      case TextTarget::duration_type:
        check_word(text, {"time"}, ZwoError::Kind::duration_type);
        break;
      case TextTarget::category: {
        const std::string_view word = trim_unicode(text);
        // An empty element leaves the category as it was. A word that is not recognised stores
        // NO_CATEGORY, which lets finish() fall back on the root attribute.
        if (!word.empty()) workout_.category = workout_category_from_text(word);
        break;
      }
      case TextTarget::ftp_override:
        // Text that is not a positive number leaves the override unset, so the root attribute may
        // still supply it.
        if (auto watts = ftp_override_of(text)) workout_.ftp_override_w = watts;
        break;
      case TextTarget::none:
        break;
    }
  }

  void check_word(const std::string& text, std::initializer_list<std::string_view> accepted,
                  ZwoError::Kind kind) {
    std::string word(trim_unicode(text));
    // An empty element is treated as if it were absent. The accepted words must be given in lower
    // case, as the comparison follows ascii_lower.
    if (word.empty()) return;
    ascii_lower(word);
    if (std::find(accepted.begin(), accepted.end(), word) != accepted.end()) return;
    ZwoError error = element_error(kind, target_element_, target_position_);
    // Keeps the text as collected, with its original case, for ZwoError::text() to quote.
    error.message = text;
    fail(std::move(error));
  }

  // Warnings do not stop the parse. They are handed over with a successful result and are lost
  // when read() ends in an error.
  void warn(ZwoWarning::Kind kind, std::string_view element, std::uint64_t position) {
    warnings_.push_back(
        ZwoWarning{.kind = kind, .element = std::string(element), .position = position});
  }

  // ---- blocks ----

  void start_block(const std::string& name, const Tag& tag) {
    // The error is only a starting value: each branch that reaches the test below has assigned a
    // real result.
    expected<PendingBlock, ZwoError> block = unexpected(ZwoError{});
    if (name == "steadystate" || name == "solidstate" || name == "warmup" || name == "ramp") {
      block = power_block(name, tag, false);
    } else if (name == "cooldown") {
      block = power_block(name, tag, true);
    } else if (name == "freeride") {
      block = free_block(name, tag);
    } else if (name == "maxeffort") {
      block = max_effort_block(name, tag);
    } else if (name == "intervalst") {
      block = repeat_block(tag);
    } else if (name == "textevent" || name == "gameplayevent" || name == "textnotification" ||
               name == "restday") {
      // Returns without setting pending_, so events nested in such an element have nothing to
      // attach to and end_block() does nothing for it.
      warn(ZwoWarning::Kind::unknown_element, name, tag.position);
      return;
    } else {
      fail(element_error(ZwoError::Kind::unrecognised_block, name, tag.position));
      return;
    }
    if (!block) {
      fail(std::move(block.error()));
      return;
    }
    // Held until the end tag, because the cues inside the element still have to be added to its
    // blocks.
    pending_ = std::move(*block);
  }

  void start_inside_block(const std::string& name, const Tag& tag) {
    if (name == "textevent") {
      if (pending_) add_text_cue(tag);
    } else if (name == "gameplayevent" || name == "textnotification" || name == "restday") {
      warn(ZwoWarning::Kind::unknown_element, name, tag.position);
    }
  }

  void end_block() {
    if (!pending_) return;
    PendingBlock pending = std::move(*pending_);
    // Moving out of an optional leaves it engaged, so it needs the reset; otherwise a later
    // element without a block would find a stale one here.
    pending_.reset();
    for (WorkoutBlock& block : pending.blocks) {
      // Tested per block and only after cues are placed, so cue indexes count on a full list. A
      // repeat of 3 with an off length of 0 keeps its 3 on blocks and gives 3 warnings; the
      // remaining blocks keep their original set positions.
      if (block.length == 0) {
        warn(ZwoWarning::Kind::zero_duration_block, pending.element, pending.position);
      } else {
        workout_.blocks.push_back(std::move(block));
      }
    }
  }

  // Whole seconds; a fraction is rounded away with a warning.
  expected<std::uint32_t, ZwoError> duration(const Tag& tag, std::string_view attr,
                                             std::string_view element) {
    auto text = attribute(tag, attr);
    if (!text) return unexpected(std::move(text.error()));
    const auto value = finite_number(*text);
    // An absent attribute, text that is no number, a negative value and one too large for 32 bits
    // share the same error kind.
    if (!value || *value < 0 || *value > 4294967295.0) {
      return unexpected(element_error(ZwoError::Kind::missing_duration, element, tag.position));
    }
    const auto length = round_within<std::uint32_t>(*value, 0, 4294967295.0);
    // 90.5 becomes 91 with a warning that carries both numbers, while 90.0 passes silently. 0.4
    // becomes 0, which is a valid length here; end_block() then drops the block.
    if (std::fabs(*value - std::trunc(*value)) > std::numeric_limits<double>::epsilon()) {
      warnings_.push_back(ZwoWarning{.kind = ZwoWarning::Kind::duration_rounded,
                                     .element = std::string(element),
                                     .position = tag.position,
                                     .from = *value,
                                     .to = length});
    }
    return length;
  }

  // A fraction of FTP as permille; 3.0 or more reads as watts.
  static expected<std::uint16_t, ZwoError> permille(const std::optional<std::string>& text,
                                                    const Tag& tag, std::string_view element) {
    const auto value = finite_number(text);
    if (!value || *value < 0) {
      return unexpected(element_error(ZwoError::Kind::missing_power, element, tag.position));
    }
    if (*value >= 3.0) {
      ZwoError error = element_error(ZwoError::Kind::power_as_watts, element, tag.position);
      error.value = *value;
      return unexpected(std::move(error));
    }
    // 0.75 becomes 750. The limit of 3000 can be reached even though 3.0 is refused above: 2.9996
    // gives 2999.6, which rounds to 3000.
    return round_within<std::uint16_t>(*value * 1000, 0, 3000);
  }

  static expected<PowerRange, ZwoError> power_pair(const Tag& tag, std::string_view both,
                                                   std::string_view low, std::string_view high,
                                                   std::string_view element, bool descending) {
    auto single = attribute(tag, both);
    if (!single) return unexpected(std::move(single.error()));
    // A single power attribute decides the matter. If its value is bad the block fails, with no
    // fallback to the low and high pair. Without it, both of the pair are required.
    if (*single) {
      auto value = permille(*single, tag, element);
      if (!value) return unexpected(std::move(value.error()));
      return PowerRange{*value, *value};
    }
    auto low_text = attribute(tag, low);
    if (!low_text) return unexpected(std::move(low_text.error()));
    auto from = permille(*low_text, tag, element);
    if (!from) return unexpected(std::move(from.error()));
    auto high_text = attribute(tag, high);
    if (!high_text) return unexpected(std::move(high_text.error()));
    auto to = permille(*high_text, tag, element);
    if (!to) return unexpected(std::move(to.error()));
    // With 0.5 as low and 0.75 as high this gives 750 then 500, and swapping the two attributes
    // changes nothing. Without the flag the values stay in the order written, so a ramp may also
    // fall.
    if (descending) return PowerRange{std::max(*from, *to), std::min(*from, *to)};
    return PowerRange{*from, *to};
  }

  static expected<std::optional<CadenceCue>, ZwoError> cadence_cue(const Tag& tag) {
    auto both = attribute(tag, "cadence");
    if (!both) return unexpected(std::move(both.error()));
    // Cadence is optional, so a value that is no number falls through to the low and high pair
    // instead of failing the block.
    if (const auto rpm = finite_number(*both)) {
      return CadenceCue{cadence_rpm(*rpm), cadence_rpm(*rpm)};
    }
    auto low_text = attribute(tag, "cadencelow");
    if (!low_text) return unexpected(std::move(low_text.error()));
    auto high_text = attribute(tag, "cadencehigh");
    if (!high_text) return unexpected(std::move(high_text.error()));
    const auto low = finite_number(*low_text);
    const auto high = finite_number(*high_text);
    if (low && high) return CadenceCue{cadence_rpm(*low), cadence_rpm(*high)};
    // One usable end alone serves for both, so a low of 80 without a high gives 80 to 80.
    if (low || high) {
      const std::uint8_t rpm = cadence_rpm(low ? *low : *high);
      return CadenceCue{rpm, rpm};
    }
    return std::optional<CadenceCue>{};
  }

  // Puts exactly one block in the list; add_text_cue relies on that when it takes the front.
  static PendingBlock single(std::string_view element, const Tag& tag, WorkoutBlock block) {
    PendingBlock pending{.element = std::string(element), .position = tag.position};
    pending.blocks.push_back(std::move(block));
    return pending;
  }

  expected<PendingBlock, ZwoError> power_block(const std::string& name, const Tag& tag,
                                               bool descending) {
    // Attributes are read in a fixed order and the first fault is returned, so a block that lacks
    // both duration and power is reported for its duration.
    auto length = duration(tag, "duration", name);
    if (!length) return unexpected(std::move(length.error()));
    auto power = power_pair(tag, "power", "powerlow", "powerhigh", name, descending);
    if (!power) return unexpected(std::move(power.error()));
    auto cadence = cadence_cue(tag);
    if (!cadence) return unexpected(std::move(cadence.error()));
    return single(name, tag,
                  WorkoutBlock{.length = *length, .target = *power, .cadence = *cadence});
  }

  expected<PendingBlock, ZwoError> free_block(const std::string& name, const Tag& tag) {
    auto length = duration(tag, "duration", name);
    if (!length) return unexpected(std::move(length.error()));
    auto test = attribute(tag, "ftptest");
    if (!test) return unexpected(std::move(test.error()));
    // Only the text "1", once trimmed, marks a test; "true" and "1.0" do not.
    const bool ftp_test = *test && trim_unicode(**test) == "1";
    auto cadence = cadence_cue(tag);
    if (!cadence) return unexpected(std::move(cadence.error()));
    return single(
        name, tag,
        WorkoutBlock{
            .length = *length, .target = FreeRide{.ftp_test = ftp_test}, .cadence = *cadence});
  }

  expected<PendingBlock, ZwoError> max_effort_block(const std::string& name, const Tag& tag) {
    auto length = duration(tag, "duration", name);
    if (!length) return unexpected(std::move(length.error()));
    auto cadence = cadence_cue(tag);
    if (!cadence) return unexpected(std::move(cadence.error()));
    return single(name, tag,
                  WorkoutBlock{.length = *length, .target = MaxEffort{}, .cadence = *cadence});
  }

  expected<PendingBlock, ZwoError> repeat_block(const Tag& tag) {
    const std::string_view element = kRepeatElement;
    auto repeat_text = attribute(tag, "repeat");
    if (!repeat_text) return unexpected(std::move(repeat_text.error()));
    const auto repeat = finite_number(*repeat_text);
    const auto repetitions =
        repeat ? round_within<std::uint32_t>(*repeat, 0, 4294967295.0) : std::uint32_t{0};
    // Catches a repeat count that is absent, not a number or negative, and also one such as 0.4
    // that rounds to 0. From here on there is at least one repetition, so the block list cannot be
    // empty.
    if (repetitions == 0) {
      return unexpected(element_error(ZwoError::Kind::missing_duration, element, tag.position));
    }
    auto on = duration(tag, "onduration", element);
    if (!on) return unexpected(std::move(on.error()));
    auto off = duration(tag, "offduration", element);
    if (!off) return unexpected(std::move(off.error()));
    auto on_power = power_pair(tag, "onpower", "poweronlow", "poweronhigh", element, false);
    if (!on_power) return unexpected(std::move(on_power.error()));
    auto off_power = power_pair(tag, "offpower", "powerofflow", "poweroffhigh", element, false);
    if (!off_power) return unexpected(std::move(off_power.error()));
    // The general cadence attributes apply to the on parts. The off parts get a cue only from the
    // resting attribute and do not inherit this one.
    auto on_cadence = cadence_cue(tag);
    if (!on_cadence) return unexpected(std::move(on_cadence.error()));
    auto resting_text = attribute(tag, "cadenceresting");
    if (!resting_text) return unexpected(std::move(resting_text.error()));
    std::optional<CadenceCue> off_cadence;
    if (const auto rpm = finite_number(*resting_text)) {
      off_cadence = CadenceCue{cadence_rpm(*rpm), cadence_rpm(*rpm)};
    }

    // The minimum is taken in 32 bits before the cast. Casting 70000 straight to 16 bits would
    // give 4464 instead of 65535.
    const auto count =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(repetitions, kMostRepetitions));
    PendingBlock pending{.element = std::string(element),
                         .position = tag.position,
                         .repeat = true,
                         .on_length = *on,
                         .off_length = *off};
    pending.blocks.reserve(std::size_t{count} * 2);
    // The counter is wider than the count on purpose: a 16-bit one would wrap to 0 after 65535 and
    // the loop would not end.
    for (std::uint32_t i = 1; i <= count; ++i) {
      const auto repetition = static_cast<std::uint16_t>(i);
      pending.blocks.push_back(WorkoutBlock{.length = *on,
                                            .target = *on_power,
                                            .set = SetPosition{repetition, count, SetPart::on},
                                            .cadence = *on_cadence});
      pending.blocks.push_back(WorkoutBlock{.length = *off,
                                            .target = *off_power,
                                            .set = SetPosition{repetition, count, SetPart::off},
                                            .cadence = off_cadence});
    }
    return pending;
  }

  void add_text_cue(const Tag& tag) {
    auto offset_text = attribute(tag, "timeoffset");
    if (!offset_text) return fail(std::move(offset_text.error()));
    const auto at = finite_number(*offset_text);
    // A cue without a usable offset is dropped silently, whereas a fault in the attribute text
    // itself ends the parse.
    if (!at) return;
    const auto offset = round_within<std::uint32_t>(*at, 0, 4294967295.0);
    auto message = attribute(tag, "message");
    if (!message) return fail(std::move(message.error()));
    TextCue cue{.message = message->value_or(std::string{}), .offset = offset};

    PendingBlock& pending = *pending_;
    if (!pending.repeat) {
      // The offset is not compared with the block's length, so a cue may lie beyond the end of its
      // block.
      pending.blocks.front().cues.push_back(std::move(cue));
      return;
    }
    // A cue in a repeat goes to the on or off part of its repetition.
    const std::uint64_t period = std::uint64_t{pending.on_length} + pending.off_length;
    std::size_t index = 0;
    // Both parts have zero length, so there is no period to divide by. The cue goes to the first
    // block, which end_block() drops.
    if (period == 0) {
      cue.offset = 0;
    } else {
      // With 60 s on, 30 s off and an offset of 170, k is 1 and r is 80. That is past the on part,
      // so the cue goes to index 3, the off part of the second repetition, at 20 s.
      const std::uint64_t k = offset / period;
      const std::uint64_t r = offset % period;
      std::uint64_t wanted = 2 * k;
      if (r < pending.on_length) {
        cue.offset = static_cast<std::uint32_t>(r);
      } else {
        wanted += 1;
        cue.offset = static_cast<std::uint32_t>(r - pending.on_length);
      }
      // A cue past the last repetition goes to the final block but keeps the offset worked out
      // within its own period. With 2 repetitions of the example above, an offset of 190 lands in
      // index 3 at 10 s.
      index = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, pending.blocks.size() - 1));
    }
    pending.blocks[index].cues.push_back(std::move(cue));
  }

  // ---- end of input ----

  expected<ZwoResult, ZwoError> finish() {
    // A header element has priority over the root attribute of the same meaning; the attribute
    // fills in only where the element gave nothing usable. This must wait for the end of input,
    // since the headers may follow the workout.
    if (workout_.category == NO_CATEGORY && root_category_) {
      workout_.category = workout_category_from_text(*root_category_);
    }
    if (!workout_.ftp_override_w && root_ftp_override_) {
      workout_.ftp_override_w = ftp_override_of(*root_ftp_override_);
    }
    // Also the outcome when there were blocks but all of them had zero length.
    if (workout_.blocks.empty()) return unexpected(ZwoError{.kind = ZwoError::Kind::no_blocks});
    return ZwoResult{std::move(workout_), std::move(warnings_)};
  }

  std::string_view text_;
  XML_Parser parser_ = nullptr;
  std::optional<ZwoError> error_;

  // The number of elements now open, the one being handled included.
  std::uint32_t depth_ = 0;
  bool inside_workout_ = false;
  bool in_cdata_ = false;

  // The run of character data since the last markup, and the span that
  // character references wrote (kept from trimming).
  std::string run_;
  std::size_t kept_from_ = std::string::npos;
  std::size_t kept_to_ = std::string::npos;

  TextTarget target_ = TextTarget::none;
  // The trimmed runs of the current header, joined with nothing between them.
  std::string collected_;
  // The name and position are saved at the start tag because check_word reports them when the end
  // tag arrives.
  std::string target_element_;
  std::uint64_t target_position_ = 0;

  std::optional<std::string> root_category_;
  std::optional<std::string> root_ftp_override_;

  // Engaged only between the start and end tags of a block element that was accepted.
  std::optional<PendingBlock> pending_;
  Workout workout_;
  std::vector<ZwoWarning> warnings_;
};

std::string at_element(std::string_view element, std::uint64_t position) {
  return "<" + std::string(element) + "> at byte " + std::to_string(position) + ": ";
}

}  // namespace

std::string ZwoWarning::text() const {
  const std::string head = at_element(element, position);
  // There is no default label, so compilers can warn when a new kind is not handled; the return
  // below covers values outside the enumerators.
  switch (kind) {
    case Kind::unknown_element:
      return head + "unknown element, skipped";
    case Kind::zero_duration_block:
      return head + "zero-duration block dropped";
    case Kind::duration_rounded:
      return head + "duration " + wire::plain_number(from) + " s rounded to " + std::to_string(to) +
             " s";
  }
  return head;
}

std::string ZwoError::text() const {
  switch (kind) {
    case Kind::malformed_xml:
      // What message holds depends on the kind: an explanation here, but the document's own text
      // for the sport and duration types, which is why those go through debug_text.
      return "malformed XML at byte " + std::to_string(position) + ": " + message;
    case Kind::sport_type:
      return at_element(element, position) + "sportType " + wire::debug_text(message) +
             " is not \"bike\" or \"ride\" \u2014 a run workout's numbers are paces";
    case Kind::duration_type:
      return at_element(element, position) + "durationType " + wire::debug_text(message) +
             " is not \"time\" \u2014 a distance workout's Duration is in metres";
    case Kind::unrecognised_block:
      return at_element(element, position) +
             "unrecognised inside <workout>, so its extent cannot be known";
    case Kind::missing_duration:
      // A repeat with an unusable repetition count also arrives here, as repeat_block reports it
      // under this kind.
      return at_element(element, position) + "missing or non-numeric duration";
    case Kind::missing_power:
      return at_element(element, position) + "missing or non-numeric power";
    case Kind::power_as_watts:
      return at_element(element, position) + "power " + wire::plain_number(value) +
             " is 3.0 or more, which reads as watts, not a fraction of FTP \u2014 use "
             "ftpOverride for a fixed-watt workout";
    case Kind::no_blocks:
      return "the workout has no blocks left to ride";
  }
  return "the workout could not be read";
}

expected<ZwoResult, ZwoError> parse_zwo(std::string_view text) { return ZwoReader(text).read(); }

std::uint8_t workout_category_from_text(std::string_view text) {
  // The whole text must match after trimming and lowering, and the two-word forms take exactly one
  // plain space. Empty text gives NO_CATEGORY.
  std::string word(trim_unicode(text));
  ascii_lower(word);
  if (word == "recovery") return 0;
  if (word == "endurance") return 1;
  if (word == "tempo") return 2;
  if (word == "sweetspot" || word == "sweet spot") return 3;
  if (word == "threshold") return 4;
  if (word == "vo2max" || word == "vo2 max") return 5;
  if (word == "anaerobic") return 6;
  if (word == "sprint") return 7;
  if (word == "test") return 8;
  return NO_CATEGORY;
}

}  // namespace kestrun::workout
