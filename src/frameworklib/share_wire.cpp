#include "frameworklib/share_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_order.h"

namespace share {
namespace {

constexpr std::size_t kTypeCodeOffset = 40;
constexpr std::size_t kSizeOffset = 41;
constexpr std::size_t kAccessOffset = 42;
constexpr std::size_t kFormatOffset = 1;
constexpr std::size_t kMinOffset = 48;
constexpr std::size_t kDefOffset = 56;
constexpr std::size_t kMaxOffset = 64;
constexpr std::size_t kValueOffset = 72;
constexpr std::size_t kDefaultTextOffset = 80;
constexpr std::size_t kValueTextOffset = 144;
constexpr std::size_t kRejectedOffset = 208;
constexpr std::uint8_t kHighestType = static_cast<std::uint8_t>(MessageType::EndOfList);

bool KnownType(std::uint8_t type) {
  return type <= static_cast<std::uint8_t>(MessageType::CommandState) || type == kHighestType;
}

// Bytes that follow the header of a type; -1 for a value text of a bad length.
long BodySize(const Header& h) {
  switch (h.type) {
    case MessageType::Hello:
    case MessageType::SubscribeVar:
    case MessageType::SubscribeParm:
    case MessageType::SubscribeCommand:
    case MessageType::ParmDescription:
      return static_cast<long>(kBlockSize);
    case MessageType::ParmValue:
      return h.length >= 1 && h.length <= kValueTextSize ? h.length : -1;
    default:
      return 0;
  }
}

// A text that must end inside its field.
bool ReadText(std::span<const std::uint8_t> field, std::string& out) {
  const auto* begin = reinterpret_cast<const char*>(field.data());
  const void* nul = std::memchr(begin, 0, field.size());
  if (!nul) return false;
  out.assign(begin, static_cast<const char*>(nul));
  return true;
}

void WriteText(std::span<std::uint8_t> field, std::string_view text) {
  const std::size_t n = std::min(text.size(), field.size() - 1);
  std::memcpy(field.data(), text.data(), n);
  field[n] = 0;
}

bool ParseOptions(std::span<const std::uint8_t> region, std::vector<std::string>& out) {
  std::size_t at = 0;
  for (;;) {
    std::string text;
    if (!ReadText(region.subspan(at), text)) return false;
    if (text.empty()) return true;
    at += text.size() + 1;
    out.push_back(std::move(text));
    if (at >= region.size()) return false;  // the list must end with an empty text
  }
}

Header DecodeHeader(std::span<const std::uint8_t> in) {
  Header h;
  h.type = static_cast<MessageType>(in[0]);
  h.state = in[1];
  h.length = platform::LoadLe16(&in[2]);
  h.handle = platform::LoadLe64(&in[8]);
  std::copy_n(in.begin() + 16, 8, h.data.begin());
  return h;
}

}  // namespace

std::uint64_t Header::Data64() const { return platform::LoadLe64(data.data()); }

std::int32_t Header::Data32() const {
  return static_cast<std::int32_t>(platform::LoadLe32(data.data()));
}

void Header::SetData64(std::uint64_t v) { platform::StoreLe64(data.data(), v); }

std::string Description::OptionList() const {
  std::string list;
  for (const std::string& option : options) {
    list += option;
    list += '\0';
  }
  list += '\0';
  return list;
}

ParseResult ParseFrame(std::span<const std::uint8_t> in, Frame& out) {
  if (in.size() < kHeaderSize) return {ParseStatus::Incomplete, kHeaderSize};
  if (!KnownType(in[0])) return {ParseStatus::Invalid, 0, "unknown message type"};
  out = Frame{};
  out.header = DecodeHeader(in);
  const long body = BodySize(out.header);
  if (body < 0) return {ParseStatus::Invalid, 0, "value text of a bad length"};
  const std::size_t total = kHeaderSize + static_cast<std::size_t>(body);
  if (in.size() < total) return {ParseStatus::Incomplete, total};
  const std::span<const std::uint8_t> block = in.subspan(kHeaderSize, static_cast<std::size_t>(body));

  switch (out.header.type) {
    case MessageType::Hello:
    case MessageType::SubscribeVar:
    case MessageType::SubscribeParm:
    case MessageType::SubscribeCommand:
      if (!ReadText(block.first(kNameSize), out.name.name)) {
        return {ParseStatus::Invalid, 0, "name without terminator"};
      }
      out.name.type_code = block[kTypeCodeOffset];
      out.name.size = block[kSizeOffset];
      out.name.access = block[kAccessOffset];
      break;
    case MessageType::ParmDescription: {
      Description& d = out.description;
      d.type = static_cast<std::int8_t>(block[0]);
      d.min = std::bit_cast<double>(platform::LoadLe64(&block[kMinOffset]));
      d.def = std::bit_cast<double>(platform::LoadLe64(&block[kDefOffset]));
      d.max = std::bit_cast<double>(platform::LoadLe64(&block[kMaxOffset]));
      d.value = std::bit_cast<double>(platform::LoadLe64(&block[kValueOffset]));
      if (!ReadText(block.subspan(kFormatOffset, kFormatSize), d.format) ||
          !ReadText(block.subspan(kDefaultTextOffset, kDescTextSize), d.default_text) ||
          !ReadText(block.subspan(kValueTextOffset, kDescTextSize), d.value_text) ||
          !ReadText(block.subspan(kRejectedOffset, kDescTextSize), d.rejected_chars)) {
        return {ParseStatus::Invalid, 0, "description text without terminator"};
      }
      if (!ParseOptions(block.subspan(kOptionsOffset), d.options)) {
        return {ParseStatus::Invalid, 0, "option list without its end"};
      }
      break;
    }
    case MessageType::ParmValue:
      if (!ReadText(block, out.text)) return {ParseStatus::Invalid, 0, "value text without terminator"};
      break;
    default:
      break;
  }
  return {ParseStatus::Complete, total};
}

void EncodeHeader(const Header& h, std::span<std::uint8_t> out) {
  std::fill_n(out.begin(), kHeaderSize, std::uint8_t{0});
  out[0] = static_cast<std::uint8_t>(h.type);
  out[1] = h.state;
  platform::StoreLe16(&out[2], h.length);
  platform::StoreLe64(&out[8], h.handle);
  std::copy(h.data.begin(), h.data.end(), out.begin() + 16);
}

std::vector<std::uint8_t> EncodeFrame(const Frame& frame) {
  Header h = frame.header;
  if (h.type == MessageType::ParmValue) h.length = kValueTextSize;
  const long body = BodySize(h);
  std::vector<std::uint8_t> out(kHeaderSize + static_cast<std::size_t>(std::max(body, 0L)), 0);
  EncodeHeader(h, out);
  const std::span<std::uint8_t> block = std::span(out).subspan(kHeaderSize);

  switch (h.type) {
    case MessageType::Hello:
    case MessageType::SubscribeVar:
    case MessageType::SubscribeParm:
    case MessageType::SubscribeCommand:
      WriteText(block.first(kNameSize), frame.name.name);
      block[kTypeCodeOffset] = frame.name.type_code;
      block[kSizeOffset] = frame.name.size;
      block[kAccessOffset] = frame.name.access;
      break;
    case MessageType::ParmDescription: {
      const Description& d = frame.description;
      block[0] = static_cast<std::uint8_t>(d.type);
      WriteText(block.subspan(kFormatOffset, kFormatSize), d.format);
      platform::StoreLe64(&block[kMinOffset], std::bit_cast<std::uint64_t>(d.min));
      platform::StoreLe64(&block[kDefOffset], std::bit_cast<std::uint64_t>(d.def));
      platform::StoreLe64(&block[kMaxOffset], std::bit_cast<std::uint64_t>(d.max));
      platform::StoreLe64(&block[kValueOffset], std::bit_cast<std::uint64_t>(d.value));
      WriteText(block.subspan(kDefaultTextOffset, kDescTextSize), d.default_text);
      WriteText(block.subspan(kValueTextOffset, kDescTextSize), d.value_text);
      WriteText(block.subspan(kRejectedOffset, kDescTextSize), d.rejected_chars);
      // Options that do not fit are left out whole; the zero fill ends the list.
      std::size_t at = kOptionsOffset;
      for (const std::string& option : d.options) {
        if (option.empty() || at + option.size() + 2 > kBlockSize) break;
        std::memcpy(&block[at], option.data(), option.size());
        at += option.size() + 1;
      }
      break;
    }
    case MessageType::ParmValue:
      WriteText(block, frame.text);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace share
