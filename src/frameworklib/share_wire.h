#pragma once
// The messages that program instances exchange over a sharing link (TCP 51666 + node). Every
// message is a 24-byte header, followed for some types by a 2,080-byte name or description
// block or by a parameter's value text; numbers are little-endian.
//
// Header: 0 type; 1 command state (type 12); 2..3 length of the value text after a type-11
// header; 8..15 handle of the receiver's object; 16..23 the value (type 10), the error code
// (type 9, 32-bit) or the replier's handle (types 3, 6, 8).
//
// Pure functions over bytes; no state, callable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace share {

constexpr int kBasePort = 51666;  // a node n listens on 51666 + n
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kBlockSize = 2080;
constexpr std::size_t kNameSize = 40;         // the name field of a name block, terminator included
constexpr std::size_t kValueTextSize = 100;   // the payload of a parameter value
constexpr std::size_t kFormatSize = 47;       // the format field of a description
constexpr std::size_t kDescTextSize = 64;     // default text, value text, rejected characters
constexpr std::size_t kOptionsOffset = 272;   // the option texts run to the end of the block

enum class MessageType : std::uint8_t {
  AcceptedReadOnly = 0,
  Hello = 1,
  SubscribeVar = 2,
  VarAccepted = 3,
  SubscribeParm = 4,
  ParmDescription = 5,
  ParmAccepted = 6,
  SubscribeCommand = 7,
  CommandAccepted = 8,
  Error = 9,
  VarValue = 10,
  ParmValue = 11,
  CommandState = 12,
  EndOfList = 17,
};

// Error codes of type-9 replies.
constexpr int kErrorNotFound = 901;
constexpr int kErrorTypeMismatch = 902;
constexpr int kErrorBadAccess = 903;
// Raised locally: a link's send queue overran, a client link was lost.
constexpr int kErrorQueueOverrun = 904;
constexpr int kErrorConnectionLost = 905;

struct Header {
  MessageType type = MessageType::AcceptedReadOnly;
  std::uint8_t state = 0;
  std::uint16_t length = 0;
  std::uint64_t handle = 0;
  std::array<std::uint8_t, 8> data{};  // offset 16

  std::uint64_t Data64() const;
  std::int32_t Data32() const;
  void SetData64(std::uint64_t v);
};

// Follows the header of types 1, 2, 4 and 7.
struct NameBlock {
  std::string name;  // at most 39 characters
  std::uint8_t type_code = 0;
  std::uint8_t size = 0;
  std::uint8_t access = 0;
};

// Follows the header of type 5: a parameter as its owner describes it.
struct Description {
  std::int8_t type = 0;
  std::string format;  // at most 46 characters
  double min = 0;
  double def = 0;
  double max = 0;
  double value = 0;
  std::string default_text;    // at most 63 characters each
  std::string value_text;
  std::string rejected_chars;
  std::vector<std::string> options;

  // The option texts as the block holds them: each with its terminator, then an empty text.
  std::string OptionList() const;
};

struct Frame {
  Header header;
  NameBlock name;           // types 1, 2, 4, 7
  Description description;  // type 5
  std::string text;         // type 11
};

enum class ParseStatus : std::uint8_t { Complete, Incomplete, Invalid };

struct ParseResult {
  ParseStatus status = ParseStatus::Invalid;
  // Complete: the frame's size. Incomplete: the bytes the frame needs in all (known once the
  // header is there, else the header's size).
  std::size_t size = 0;
  const char* error = "";  // Invalid: why
};

// Decodes one frame from the front of in. Unknown types, value texts longer than 100 bytes (or
// empty) and texts without their terminator inside their field are Invalid.
ParseResult ParseFrame(std::span<const std::uint8_t> in, Frame& out);

// The 24 bytes of a header into the front of out (at least 24 bytes).
void EncodeHeader(const Header& header, std::span<std::uint8_t> out);

// The bytes of a frame: the header, then the block or value text its type carries. The
// type-11 length is set to 100; texts longer than their fields are cut.
std::vector<std::uint8_t> EncodeFrame(const Frame& frame);

}  // namespace share
