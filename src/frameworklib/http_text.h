#pragma once
// The web resource base: one object per page, document, command or download. The server
// (frameworklib/http) finds a resource by its routes, calls it under the resource's own mutex
// (Call), sends what its handler wrote into the response buffer, then resets it (Reset), also when
// the handler threw. Everything here except Call and Reset runs only inside Handle, on the thread
// of the connection that holds the mutex.
//
// The framework core writes into a resource through Printf (the error listing), so the base
// lives below the server.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct HttpRequest;

class QELhttpresource {
 public:
  static constexpr std::size_t kBodyStep = 32768;
  // A body never has less free room than this after an append.
  static constexpr std::size_t kMinFree = 2048;
  // Spare room of a binary body.
  static constexpr std::size_t kBinarySpare = 1024;

  // Results of Handle.
  enum Result : int {
    kNotHandled = 0,
    kAnswered = 1,
    kChallenge = 3,    // 401 with the Basic challenge
    kUnauthorised = 4, // 401 without it
    kFailure = 5,      // logged, 500, connection closed
    kForbidden = 6,    // logged, 403: a state-changing request sent from another site's page
  };

  QELhttpresource() = default;
  virtual ~QELhttpresource() = default;
  QELhttpresource(const QELhttpresource&) = delete;
  QELhttpresource& operator=(const QELhttpresource&) = delete;

  // The resource's behaviour; the base handles nothing.
  virtual int Handle(HttpRequest& request);

  // Takes the mutex (no time-out) and runs Handle. Reset must follow, answered or not.
  int Call(HttpRequest& request);
  // Back to the state between requests, and releases the mutex taken by Call.
  void Reset();
  // Clears the response without touching the mutex (tests and the non-server callers).
  void Clear();

  int RequiredLevel() const { return required_level_; }
  void SetRequiredLevel(int level) { required_level_ = level; }

  // Appends printf-formatted text to the body. The first append also writes the page head in
  // HTML mode, or the XML declaration in XML mode; other answers get nothing before the text.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same without formatting (any bytes, also NUL).
  void Append(std::string_view text);

  // HTML mode is on by default; XML mode implies that HTML mode is off. Set before the first
  // append.
  void SetHtmlMode(bool on) { html_mode_ = on; }
  void SetXmlMode(bool on) {
    xml_mode_ = on;
    if (on) html_mode_ = false;
  }
  // type is a constant text; disposition null for none. XML mode follows "xml" in type.
  void SetContentType(const char* type, const char* disposition);
  // A binary body: HTML mode off, the bytes copied once with spare room.
  void SetBody(const void* data, std::size_t length);
  void SetStyle(std::string_view text) { style_ = std::string(text); }
  void SetScript(std::string_view text) { script_ = std::string(text); }
  void SetTitle(std::string_view text) { title_ = std::string(text); }
  void SetHead(std::string_view text) { head_ = std::string(text); }
  // Closes an HTML page; nothing in the other modes.
  void Finish();

  // The structured writer: XML elements or JSON objects and lists from the same calls. Names
  // are written unescaped; values are escaped (EscapeValue).
  void BeginObject(const char* name);
  void BeginArray(const char* name);
  void EndElement();
  // format null: the first vararg is the value text. A format starting with "#" writes the
  // value unquoted in JSON.
  void WriteValue(const char* name, const char* format, ...);
  void WriteText(const char* name, const char* text) { WriteValue(name, nullptr, text); }
  void WriteInt(const char* name, int value) { WriteValue(name, "#%d", value); }
  void WriteUInt(const char* name, unsigned value) { WriteValue(name, "#%u", value); }
  void WriteReal(const char* name, double value) { WriteValue(name, "#%.3lf", value); }
  void WriteBool(const char* name, bool value) { WriteValue(name, "#%s", value ? "true" : "false"); }

  // HTML building blocks of the framework's pages; a null first argument closes the block.
  void Container(const char* id, const char* suffix);
  void Navbar(const char* title, const char* glyph, const char* form_attributes);
  void Panel(const char* title, const char* glyph);
  void TablePanel(const char* title, const char* glyph);
  void TableRow(const char* label, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Alert(const char* kind, const char* title, const char* text);

  const std::string& Body() const { return body_; }
  // Moves the finished body out (the server, before it releases the resource).
  std::string TakeBody() { return std::move(body_); }
  // Bytes reserved for the body: grows in steps of 32 KB so that 2 KB stay free.
  std::size_t Capacity() const { return capacity_; }
  bool HasBody() const { return capacity_ != 0; }
  const char* ContentType() const { return content_type_; }
  const char* ContentDisposition() const { return disposition_; }
  bool XmlMode() const { return xml_mode_; }

 private:
  struct Element {
    const char* name;
    int kind;  // 1 object, 2 list; | kHoldsItem
  };
  static constexpr int kHoldsItem = 16;

  void Grow(const char* text, std::size_t length);
  // Grows the reserve in steps so that kMinFree bytes stay free after what was written.
  void KeepRoom();
  void StartBody();
  void Separator();
  void MarkParent();
  int Depth() const { return static_cast<int>(stack_.size()); }

  int required_level_ = 0;
  std::mutex mutex_;
  std::string body_;
  std::size_t capacity_ = 0;
  const char* content_type_ = "text/html";
  const char* disposition_ = nullptr;
  bool html_mode_ = true;
  bool xml_mode_ = false;
  std::string head_, title_, style_, script_;
  int last_item_ = 0;
  std::vector<Element> stack_;
};

// Escapes a value for XML and JSON alike: the markup characters become entities, a backslash is
// doubled, and every byte outside 0x20..0x7D becomes "0X" and two upper-case hex digits. The
// whole text is escaped (no cut).
std::string EscapeValue(std::string_view text);
// The same, appended to out.
void AppendEscaped(std::string& out, std::string_view text);
// Escapes text for HTML element content and quoted attributes.
std::string HtmlEscape(std::string_view text);
// Escapes text for the inside of a quoted JavaScript string that may itself sit in an HTML
// attribute or a script element: every ASCII byte but letters, digits, blank, "_", "-" and "."
// becomes "\xHH", so neither the browser's entity decoding nor the script parser can end the
// string early.
std::string JsStringEscape(std::string_view text);
// Unreserved characters stay, every other byte becomes "%XX" (upper-case hex).
std::string UrlEncode(std::string_view text);
// "+" becomes a blank and "%" followed by two hex digits that byte; a "%" without two hex digits
// after it stays as it is. Returns the decoded length; out gets a NUL after it. out may be text.
std::size_t UrlDecode(const char* text, char* out);
