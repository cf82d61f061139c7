#pragma once
// Typed, named configuration values. Every setting that an operator, the web server, a backup or
// a peer program may read or change is a QELparm; a parameter may be bound to a program variable
// of matching type, which the framework keeps in step with the parameter, its file and its
// sharing peers.
//
// Threads: every operation may be called from any thread (user interface, web connections,
// sharing receivers, the saver). A parameter's own state is guarded by its mutex; the registry is
// complete before the first Load and only redefined mirrors change it afterwards. A bound
// variable belongs to the program: the parameter writes it on accepted changes and reads it for
// display and for the saver's ten-second pick-up, without any lock the program could share.
//
// Lifetime: parameters are created on the heap (or as members set up with an Init function) and
// live until the process ends; the registry keeps pointers to them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QELpage;           // a registered page of the framework UI
class ShareSubscribers;  // the sharing peers of one object, kept by the sharing module
class ParmRegistry;

// The type code of a parameter, as kept in the object and sent to peers.
enum class ParmType : std::int8_t {
  Int8 = 0,
  UInt8 = 1,
  Int16 = 2,
  UInt16 = 3,
  Int32 = 4,
  UInt32 = 5,
  Float = 6,
  Double = 7,
  String = 8,
  IpAddress = 9,
  Time = 10,  // text "hhmmss"; the number holds the seconds since midnight
  Date = 11,  // text "ddmmyy"; the number holds local midnight of that date in Unix seconds
};

class QELparm {
 public:
  static constexpr std::size_t kTextSize = 64;  // text fields hold 63 characters and a NUL

  // A blank object that is not registered: arrays and members are built this way and set up
  // with one of the Init functions.
  QELparm();
  // Copies every field; the copy is not registered.
  QELparm(const QELparm& other);
  // Copies only the number, or only the text for text types; nothing is written or counted.
  QELparm& operator=(const QELparm& other);
  virtual ~QELparm();

  // Numeric parameters: min, default and max in the variable's type; limits apply only when
  // min differs from max. format is the printf format of the display text ("%.0lf"); null gives
  // an empty format. The variable (or null) is written with every accepted change.
  QELparm(const char* name, std::int8_t min, std::int8_t def, std::int8_t max,
          std::int8_t* variable, int id, const char* format);
  // options: null-terminated list of option texts (an enumeration), or null; the list is copied.
  QELparm(const char* name, std::uint8_t min, std::uint8_t def, std::uint8_t max,
          std::uint8_t* variable, int id, const char* const* options, const char* format);
  QELparm(const char* name, std::int16_t min, std::int16_t def, std::int16_t max,
          std::int16_t* variable, int id, const char* format);
  QELparm(const char* name, std::uint16_t min, std::uint16_t def, std::uint16_t max,
          std::uint16_t* variable, int id, const char* format);
  QELparm(const char* name, std::int32_t min, std::int32_t def, std::int32_t max,
          std::int32_t* variable, int id, const char* format);
  QELparm(const char* name, std::uint32_t min, std::uint32_t def, std::uint32_t max,
          std::uint32_t* variable, int id, const char* format);
  QELparm(const char* name, float min, float def, float max, float* variable, int id,
          const char* format);
  QELparm(const char* name, double min, double def, double max, double* variable, int id,
          const char* format);

  // Text parameters. The format picks the type: exactly "%N" an IP address, "%T" a time, "%D" a
  // date; any other format a plain string, whose display text is the format applied to the
  // text. rejected_chars: characters refused on input, or null for no filtering. A bound
  // character array receives the text with its terminator, cut to the array's size.
  template <std::size_t N>
  QELparm(const char* name, const char* default_text, char (&variable)[N], int id,
          const char* format, const char* rejected_chars)
      : QELparm() {
    SetUpText(name, default_text, variable, N, id, format, rejected_chars, nullptr);
  }
  QELparm(const char* name, const char* default_text, std::nullptr_t, int id, const char* format,
          const char* rejected_chars);
  // A plain string whose text is one of the options (format "%s", no filtering).
  template <std::size_t N>
  QELparm(const char* name, const char* default_text, char (&variable)[N], int id,
          const char* const* options)
      : QELparm() {
    SetUpText(name, default_text, variable, N, id, "%s", nullptr, options);
  }
  QELparm(const char* name, const char* default_text, std::nullptr_t, int id,
          const char* const* options);
  QELparm(const char* name, const char* default_text, int id, const char* format,
          const char* rejected_chars);

  // Set up and register a blank object.
  void InitInt32(const char* name, std::int32_t min, std::int32_t def, std::int32_t max,
                 const char* format, int id);
  void InitDouble(const char* name, double min, double def, double max, const char* format, int id);
  void InitString(const char* name, const char* default_text, const char* format, int id,
                  const char* rejected_chars);
  // A uint8 enumeration: min 0, max 100, default 0, no format.
  void InitOptions(const char* name, const char* const* options, int id);
  // Any numeric type; variable points to a variable of that type, or is null.
  void InitNumber(ParmType type, const char* name, double min, double def, double max,
                  void* variable, int id, const char* format, const char* const* options);

  // The parameter of that name; the shared dummy parameter when none has it or before the
  // first Load. Never null.
  static QELparm* Find(const char* name);
  // The parameter of that name, or null where Find gives the shared dummy: callers with a
  // fallback, and any write by name, go through this so a missing name changes nothing.
  static QELparm* FindExisting(const char* name);
  // Strict lookup by id: throws std::logic_error "Cannot access parameter before calling
  // 'Load()'" when no parameter has an id yet, "Parameter ID out of bound" beyond the table and
  // "Invalid parameter ID" for an empty slot. The lenient form is parms[id].
  static QELparm& ById(int id);
  // Reads every parameter file (building the tables and starting the saver on the first call);
  // false when a file could not be read.
  static bool Load();
  // Optionally picks up changes made in bound variables, then writes every file with unwritten
  // changes; false when a file could not be written.
  static bool SaveChanged(bool pick_up_variables);
  // One value straight from its file, before the parameters exist; nullopt when the file cannot
  // be read, no line has the name or the value is empty.
  static std::optional<std::string> ReadFileValue(const char* name);

  // Parses and stores a text by the type's rules; false when it is rejected. Outside an edit a
  // rejected text leaves the parameter as it was; during an edit the typed text and number stay
  // so that the keyboard shows them.
  bool SetText(const char* text, bool notify_peers);
  bool SetText(std::string_view text, bool notify_peers);
  // A value read from the parameter's file (the text GetText(false) writes), without peers:
  // a number type reads a numeric text as its number before it looks at the option texts.
  bool SetFileText(std::string_view text);
  // value := argument without a limit check, written to the variable and counted; true.
  bool Set(int value, bool notify_peers);
  bool Set(double value, bool notify_peers);
  // The value as text: for display (the format, option text, sign marker) or as written to the
  // file. Numeric types show the bound variable's current value.
  std::string GetText(bool display);
  // Sends the value to the peers (when asked) and counts a change for the saver; nothing while
  // editing or loading.
  void Changed(bool notify_peers);
  void StoreToVariable();
  void LoadFromVariable();
  // Runs access under the parameter's lock: a program thread's reads and writes of the bound
  // variable, where the saver's pick-up or a change from another thread may touch it at the
  // same time. access must not call the parameter.
  template <typename F>
  void WithVariable(F&& access) {
    std::lock_guard lock(mu_);
    access();
  }
  // True when the program wrote the bound variable since the parameter last wrote or read it;
  // false while editing or without a variable.
  bool VariableChanged();
  void ResetToDefault();
  // Numeric types: the value that ResetToDefault restores (nothing else changes).
  void SetDefaultValue(double def);
  // A plain string bound to an array smaller than a text field: from now on the parameter keeps
  // only what the array holds (cut with its terminator) and the keyboard takes no more.
  void LimitTextToVariable();
  // Replaces the option texts (a list refilled at run time); the value is kept and shows the
  // entry now at its index.
  void SetOptions(std::vector<std::string> options);

  // The edit cycle of the keyboard: BeginEdit keeps the value and returns the text of a plain
  // string ("" for other types); SetText while editing neither writes the variable nor counts;
  // EndEdit writes, sends and counts; CancelEdit restores the kept value.
  std::string BeginEdit();
  void EndEdit();
  void CancelEdit();
  // SetText without peers, then keeps the result as the saved value.
  void SetTextAndKeep(const char* text);
  bool IsRejectedChar(char c) const;
  bool IsText() const;
  // The JSON object of the web parameter list.
  std::string ToJson();
  // page := the registered page of that name; unchanged when no page has it.
  void SetPage(const char* page_name);
  // Re-creates the parameter from a peer's description as an unnamed mirror: never saved, no
  // bound variable. option_list holds NUL-separated texts ended by an empty one (or the end of
  // the view). An unknown type code changes nothing and gives false; otherwise the result of
  // the final SetText(value_text).
  bool Redefine(ParmType type, double value, double min, double def, double max,
                std::string_view value_text, std::string_view default_text, std::string_view format,
                std::string_view rejected_chars, std::string_view option_list);

  std::string Name() const;
  bool IsNamed() const;
  int Id() const { return id_.load(std::memory_order_acquire); }
  ParmType Type() const;
  double Min() const;
  double Max() const;
  double DefaultValue() const;
  std::string DefaultText() const;
  // The current number (for text types: the option index, time or date number).
  double Value() const;
  std::string Text() const;
  double SavedValue() const;
  std::string SavedText() const;
  double Offset() const;
  // Added to the number whenever it is shown or written, subtracted when a text is parsed.
  void SetOffset(double offset);
  // Numeric types: the limits of what SetText accepts; the value is kept.
  void SetRange(double min, double max);
  int SignMarker() const;
  std::string Format() const;
  // The characters refused on input; empty when none are.
  std::string RejectedChars() const;
  bool IsEditing() const;
  bool NumericInput() const;
  int MaxInputLength() const;
  bool HasOptions() const;
  std::vector<std::string> Options() const;
  QELpage* Page() const { return page_.load(std::memory_order_acquire); }
  // Index of the parameter's file in the file table; -1 before the first Load or when unnamed.
  int FileGroup() const { return file_group_.load(std::memory_order_acquire); }
  bool HasVariable() const;

  // Sharing: the peers that receive this parameter's changes (owned by the sharing module),
  // whether peers may change it and the name it is published under.
  ShareSubscribers* Subscribers() const { return subscribers_.load(std::memory_order_acquire); }
  void SetSubscribers(ShareSubscribers* subscribers);
  bool ShareWritable() const { return share_writable_.load(std::memory_order_acquire); }
  void SetShareWritable(bool writable);
  std::string ShareName() const;
  void SetShareName(const char* name);

 private:
  friend class ParmRegistry;
  struct DummyTag {};
  explicit QELparm(DummyTag);

  // What a change leaves to do once the parameter's lock is released.
  struct After {
    bool result = false;
    bool tail = false;  // send to peers (when asked) and count a change, unless loading
  };

  void SetUpNumber(ParmType type, const char* name, double min, double def, double max,
                   void* variable, int id, const char* format, const char* const* options);
  void SetUpText(const char* name, const char* default_text, char* variable,
                 std::size_t variable_size, int id, const char* format, const char* rejected_chars,
                 const char* const* options);
  void Register(int id);

  After SetTextLocked(std::string_view input);
  After SetNumberLocked(std::string_view input);
  void StoreToVariableLocked();
  void LoadFromVariableLocked();
  bool VariableChangedLocked() const;
  double ReadVariableLocked() const;
  std::string GetTextLocked(bool display);
  std::string FileTextLocked();
  void SetDefaultRejectedLocked();
  void AfterChange(bool send_to_peers);
  // Saver side: the variable's change taken into the parameter; true when there was one.
  bool PickUpVariable();
  // Load side: keeps what was loaded as the saved value.
  void KeepLoaded();
  void SetFileGroup(int index) { file_group_.store(index, std::memory_order_release); }
  // Appends "name=value\n" as the file holds it; nothing for an unnamed parameter.
  void AppendFileLine(std::string& out);
  bool Loading() const;

  mutable std::mutex mu_;
  char name_[kTextSize] = {};
  std::vector<std::string> options_;
  std::atomic<QELpage*> page_{nullptr};
  std::atomic<int> id_{0};
  bool editing_ = false;
  bool numeric_input_ = false;
  int max_input_length_ = 0;
  char default_text_[kTextSize] = {};
  char text_[kTextSize] = {};
  char saved_text_[kTextSize] = {};
  double min_ = 0;
  double max_ = 0;
  double default_value_ = 0;
  double value_ = 0;
  double offset_ = 0;
  double saved_value_ = 0;
  ParmType type_ = ParmType::String;
  std::int8_t sign_marker_ = 0;
  std::string format_;
  bool format_usable_ = true;  // the format takes exactly what the type supplies
  std::optional<std::string> rejected_chars_;
  std::atomic<int> file_group_{-1};
  void* variable_ = nullptr;
  std::size_t variable_size_ = 0;    // text types: the bound array's size
  bool text_fits_variable_ = false;  // the text is cut to the bound array
  double noted_value_ = 0;           // what the variable held when the parameter last wrote it
  std::atomic<ShareSubscribers*> subscribers_{nullptr};
  std::atomic<bool> share_writable_{false};
  std::string share_name_;
  bool in_unnumbered_list_ = false;
  std::atomic<ParmRegistry*> registry_{nullptr};
};

// parms[id]: the parameter registered under id in the current registry; the dummy parameter for
// an id that no parameter has.
struct ParmsById {
  QELparm& operator[](int id) const;
};
inline constexpr ParmsById parms{};

// Operators on the current value.
bool operator!(const QELparm& p);  // text empty, or number 0
bool operator!=(const QELparm& a, const QELparm& b);
bool operator!=(int a, const QELparm& p);
bool operator<(int a, const QELparm& p);
bool operator<(const QELparm& p, int a);
int operator+(int a, const QELparm& p);
int operator*(int a, const QELparm& p);
int operator*(const QELparm& p, int a);
double operator*(double a, const QELparm& p);
double operator*(const QELparm& p, double a);
bool operator&&(const QELparm& p, int a);
bool operator&&(const QELparm& p, bool a);
bool operator&&(bool a, const QELparm& p);
