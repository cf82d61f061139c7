#include "writefilterlib/uwf_filter.h"

#include <cwctype>
#include <string>
#include <utility>

#include "writefilterlib/paths.h"

namespace wmi = writefilter::wmi;

namespace {

constexpr const wchar_t* kNamespace = L"ROOT\\standardcimv2\\embedded";
constexpr const wchar_t* kFilterClass = L"UWF_Filter";
constexpr const wchar_t* kVolumeClass = L"UWF_Volume";
constexpr const char* kNotConnected = "WMI services not initialized";
// A volume enumeration longer than this is taken as faulty rather than followed for ever.
constexpr int kMaxVolumes = 64;

std::string Narrow(const std::wstring& text) { return writefilter::ToUtf8(text); }

std::string Code(wmi::HResult r) { return writefilter::Hex(static_cast<std::uint32_t>(r)); }

[[noreturn]] void Fail(const std::string& what, int code = WF_ERROR) {
  throw WriteFilterException(what, code);
}

[[noreturn]] void FailCode(const std::string& what, wmi::HResult r, int code = WF_ERROR) {
  Fail(what + " (error code = 0x" + Code(r) + ")", code);
}

// The object's "__PATH", or a failure result.
wmi::HResult PathOf(wmi::Object& object, std::wstring* path) {
  wmi::Variant value;
  const wmi::HResult r = object.Get(L"__PATH", &value);
  if (r < 0) return r;
  if (value.type != wmi::Variant::Type::String) return wmi::kTypeMismatch;
  *path = std::move(value.text);
  return wmi::kOk;
}

bool SameVolume(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// The volume object that receives a commit: the one of the file's own drive in the current
// session, so that a machine with several protected volumes commits on the right one; the first
// object when none says so (a filter that reports no drive letters).
std::unique_ptr<wmi::Object> ChooseVolume(wmi::Enumerator& volumes, const std::wstring& volume) {
  std::unique_ptr<wmi::Object> first;
  for (int i = 0; i < kMaxVolumes; ++i) {
    std::unique_ptr<wmi::Object> object;
    std::uint32_t returned = 0;
    if (volumes.Next(&object, &returned) < 0 || returned == 0 || !object) break;
    wmi::Variant drive;
    wmi::Variant current;
    const bool same_drive = object->Get(L"DriveLetter", &drive) >= 0 &&
                            drive.type == wmi::Variant::Type::String && SameVolume(drive.text, volume);
    const bool other_session = object->Get(L"CurrentSession", &current) >= 0 &&
                               current.type == wmi::Variant::Type::Bool && !current.boolean;
    if (same_drive && !other_session) return object;
    if (!first) first = std::move(object);
  }
  return first;
}

}  // namespace

void UWFFilter::Init(const WriteFilterSettings&) {
  try {
    Connect();
  } catch (...) {
    Shutdown();
    throw;
  }
}

void UWFFilter::Connect() {
  com_ = &wmi::CurrentCom();
  if (ComInitCount.load() == 0) {
    const HResult r = com_->Initialize();
    // COM already set up on this thread, in this or another apartment, serves as well; only an
    // initialisation of our own is undone later.
    if (r < 0 && r != wmi::kChangedMode) FailCode("could not initialize COM library", r);
    const bool own = r >= 0;
    if (const HResult s = com_->InitializeSecurity(); s < 0) {
      if (own) com_->Uninitialize();
      FailCode("could not initialize security", s);
    }
    if (own) ComInitCount.store(1);
  }
  std::unique_ptr<wmi::Locator> locator;  // released on every path
  if (const HResult r = com_->CreateLocator(&locator); r < 0 || !locator)
    FailCode("creating WbemLocator failed", r);
  if (const HResult r = locator->ConnectServer(kNamespace, &services_); r < 0) {
    Fail("connecting to namespace '" + Narrow(kNamespace) + "' failed(error code = 0x " + Code(r) + ")");
  }
  if (!services_) Fail(kNotConnected);
  if (const HResult r = com_->SetProxyBlanket(*services_); r < 0)
    FailCode("setting proxy for impersonation failed", r);
  // The probe: a machine without the filter has no "UWF_Filter" object.
  HResult r = wmi::kOk;
  if (!QueryFirst(kFilterClass, &r))
    FailCode("could not retrieve UWF Filter Object through query", r, WF_NOT_AVAILABLE);
}

void UWFFilter::Shutdown() {
  services_.reset();
  if (ComInitCount.load() > 0 && ComInitCount.fetch_sub(1) == 1)
    (com_ ? *com_ : wmi::CurrentCom()).Uninitialize();
}

wmi::Services& UWFFilter::Connection() const {
  if (!services_) Fail(kNotConnected);
  return *services_;
}

std::unique_ptr<wmi::Enumerator> UWFFilter::Query(const std::wstring& class_name) const {
  const std::wstring query = L"SELECT * FROM " + class_name;
  std::unique_ptr<Enumerator> result;
  const HResult r = Connection().ExecQuery(L"WQL", query, &result);
  if (r < 0 || !result)
    Fail("error in WQL query (error code = 0x" + Code(r) + ", query = '" + Narrow(query) + "')");
  return result;
}

std::unique_ptr<wmi::Object> UWFFilter::QueryFirst(const std::wstring& class_name, HResult* result) const {
  std::unique_ptr<Enumerator> objects = Query(class_name);
  std::unique_ptr<Object> object;
  std::uint32_t returned = 0;
  *result = objects->Next(&object, &returned);
  if (*result < 0 || returned == 0) object.reset();
  return object;
}

void UWFFilter::GetState(bool (&state)[2]) {
  Connection();
  HResult r = wmi::kOk;
  const std::unique_ptr<Object> filter = QueryFirst(kFilterClass, &r);
  if (!filter) FailCode("could not retrieve UWF Filter Object through query", r);
  bool result[2] = {false, false};
  const wchar_t* const properties[2] = {L"CurrentEnabled", L"NextEnabled"};
  const char* const failures[2] = {"could not retrieve current UWF Filter state",
                                   "could not retrieve next UWF Filter state"};
  for (int i = 0; i < 2; ++i) {
    wmi::Variant value;
    if (filter->Get(properties[i], &value) < 0 || value.type != wmi::Variant::Type::Bool) Fail(failures[i]);
    result[i] = value.boolean;
  }
  state[0] = result[0];
  state[1] = result[1];
}

void UWFFilter::Enable() { RunFilterMethod(L"Enable"); }

void UWFFilter::Disable() { RunFilterMethod(L"Disable"); }

// Only the call's own result counts; the method's return value is not asked for.
void UWFFilter::RunFilterMethod(const std::wstring& method) {
  wmi::Services& services = Connection();
  HResult r = wmi::kOk;
  const std::unique_ptr<Object> filter = QueryFirst(kFilterClass, &r);
  if (!filter) {
    Fail("could not retrieve UWF Filter object (error code = 0x" + Code(r) + ", while executing method '" +
         Narrow(method) + "')");
  }
  std::wstring path;
  if (r = PathOf(*filter, &path); r >= 0) r = services.ExecMethod(path, method, nullptr);
  if (r < 0) FailCode("could not execute method", r);
}

void UWFFilter::CommitFile(const char* path) {
  wmi::Services& services = Connection();
  const std::wstring absolute = writefilter::MakeAbsolutePath(writefilter::ToWide(path));
  const auto [volume, in_volume] = writefilter::SplitVolumePath(absolute);
  const std::unique_ptr<Enumerator> volumes = Query(kVolumeClass);
  std::unique_ptr<Object> volume_class;
  HResult r = services.GetObject(kVolumeClass, &volume_class);
  const std::unique_ptr<Object> target = ChooseVolume(*volumes, volume);
  if (!target) Fail("no WMI UWF Volume object to be retrieved");
  std::unique_ptr<Object> signature;
  std::unique_ptr<Object> in_params;
  std::wstring target_path;
  if (r >= 0 && !volume_class) r = wmi::kNotFound;
  if (r >= 0) r = volume_class->GetMethod(L"CommitFile", &signature);
  if (r >= 0 && !signature) r = wmi::kNotFound;
  if (r >= 0) r = signature->SpawnInstance(&in_params);
  if (r >= 0 && !in_params) r = wmi::kNotFound;
  if (r >= 0) r = in_params->Put(L"FileName", wmi::Variant::String(in_volume));
  if (r >= 0) r = PathOf(*target, &target_path);
  if (r >= 0) r = services.ExecMethod(target_path, L"CommitFile", in_params.get());
  if (r < 0) FailCode(std::string("cannot commit file '") + path + "'", r);
}
