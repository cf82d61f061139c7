#pragma once
// The part of COM and WMI that the Unified Write Filter back end uses, as our own interface: the
// system's classes are reached only through it, and tests give a fake that answers the back
// end's queries. Every object is owned by a unique_ptr, so whatever an operation obtained is
// released on every path. Results are COM results: negative means failure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace writefilter::wmi {

using HResult = std::int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;  // S_FALSE: COM was already initialised on this thread
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);  // RPC_E_CHANGED_MODE
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);
inline constexpr HResult kNotFound = static_cast<HResult>(0x80041002);      // WBEM_E_NOT_FOUND
inline constexpr HResult kTypeMismatch = static_cast<HResult>(0x80041005);  // WBEM_E_TYPE_MISMATCH

// A property value: the back end reads booleans and strings; anything else is Other.
struct Variant {
  enum class Type : std::uint8_t { Empty, Bool, String, Other };
  Type type = Type::Empty;
  bool boolean = false;
  std::wstring text;

  static Variant Bool(bool b) { return {Type::Bool, b, {}}; }
  static Variant String(std::wstring s) { return {Type::String, false, std::move(s)}; }
};

// A class object, an instance or a method's parameter object (IWbemClassObject).
class Object {
 public:
  virtual ~Object() = default;
  virtual HResult Get(std::wstring_view property, Variant* value) = 0;
  virtual HResult Put(std::wstring_view property, const Variant& value) = 0;
  // The input-parameter definition of a method of this class.
  virtual HResult GetMethod(std::wstring_view method, std::unique_ptr<Object>* in_signature) = 0;
  virtual HResult SpawnInstance(std::unique_ptr<Object>* instance) = 0;
};

// A forward-only query result (IEnumWbemClassObject).
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Takes the next object, waiting without limit; returned is 0 at the end.
  virtual HResult Next(std::unique_ptr<Object>* object, std::uint32_t* returned) = 0;
};

// A connection to a namespace (IWbemServices).
class Services {
 public:
  virtual ~Services() = default;
  // Runs a query, forward-only and returning immediately.
  virtual HResult ExecQuery(std::wstring_view language, std::wstring_view query,
                            std::unique_ptr<Enumerator>* result) = 0;
  virtual HResult GetObject(std::wstring_view path, std::unique_ptr<Object>* object) = 0;
  // Runs a method on the object at that path; in_params may be null. The method's own return
  // value is not asked for.
  virtual HResult ExecMethod(std::wstring_view object_path, std::wstring_view method, Object* in_params) = 0;
};

// The WMI locator (IWbemLocator).
class Locator {
 public:
  virtual ~Locator() = default;
  // Connects with the caller's own identity; *services may stay null even on success.
  virtual HResult ConnectServer(std::wstring_view name_space, std::unique_ptr<Services>* services) = 0;
};

// COM itself for the calling process.
class Com {
 public:
  virtual ~Com() = default;
  // CoInitializeEx for the multithreaded apartment.
  virtual HResult Initialize() = 0;
  // CoInitializeSecurity: default authentication, impersonation level "impersonate".
  virtual HResult InitializeSecurity() = 0;
  virtual void Uninitialize() = 0;
  // The locator as an in-process server.
  virtual HResult CreateLocator(std::unique_ptr<Locator>* locator) = 0;
  // CoSetProxyBlanket: NTLM, authentication level "call", impersonation level "impersonate".
  virtual HResult SetProxyBlanket(Services& services) = 0;
};

// The process's COM: this platform has no WMI, so its locator is not registered, unless a test
// installed another with SetCom.
Com& CurrentCom();
// Tests: installs a COM (null restores the platform's). Not while a back end is in use.
void SetCom(Com* com);

}  // namespace writefilter::wmi
