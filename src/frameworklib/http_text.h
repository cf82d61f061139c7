#pragma once
// The text output of a web resource: what the framework core writes into a response body. The
// web server owns the rest of a resource (routes, requests, the structured writers); this is the
// part the error dump needs.

#include <cstddef>
#include <string>

class QELhttpresource {
 public:
  static constexpr std::size_t kBodyStep = 32768;
  // A body never has less free room than this after an append.
  static constexpr std::size_t kMinFree = 2048;

  QELhttpresource() = default;
  virtual ~QELhttpresource() = default;
  QELhttpresource(const QELhttpresource&) = delete;
  QELhttpresource& operator=(const QELhttpresource&) = delete;

  // Appends printf-formatted text to the body. The first append also writes the page head in
  // HTML mode, or the XML declaration in XML mode; other answers get nothing before the text.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // HTML mode is on by default; XML mode implies that HTML mode is off. Set before the first
  // append.
  void SetHtmlMode(bool on) { html_mode_ = on; }
  void SetXmlMode(bool on) {
    xml_mode_ = on;
    if (on) html_mode_ = false;
  }

  const std::string& Body() const { return body_; }
  // Bytes reserved for the body: grows in steps of 32 KB so that 2 KB stay free.
  std::size_t Capacity() const { return capacity_; }
  bool HasBody() const { return capacity_ != 0; }

 private:
  void Append(const char* text, std::size_t length);

  std::string body_;
  std::size_t capacity_ = 0;
  bool html_mode_ = true;
  bool xml_mode_ = false;
};
