#pragma once
// A fake COM and WMI that answers the Unified Write Filter back end's queries from a table of
// class instances, records every method call and counts the objects alive, so that tests see
// each result path and every release.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "writefilterlib/wmi.h"

namespace fake_wmi {

using writefilter::wmi::HResult;
using writefilter::wmi::Variant;
using Properties = std::map<std::wstring, Variant>;

struct MethodCall {
  std::wstring object_path;
  std::wstring method;
  Properties in_params;  // empty when none were given
};

struct World {
  HResult initialize = 0;
  HResult security = 0;
  HResult locator = 0;
  HResult connect = 0;
  bool connect_gives_nothing = false;
  HResult proxy = 0;
  HResult query = 0;       // ExecQuery's result
  HResult next = 0;        // Next's result when an object remains
  HResult get_class = 0;   // GetObject's result
  HResult exec_method = 0;
  std::map<std::wstring, std::vector<Properties>> instances;  // by class name

  std::vector<std::wstring> queries;
  std::vector<MethodCall> calls;
  int initialize_calls = 0;
  int uninitialize_calls = 0;
  int live_objects = 0;  // every object the fake handed out and that is not yet released
  bool throw_std_on_query = false;
  bool throw_other_on_query = false;
};

class Counted {
 public:
  explicit Counted(World& w) : w_(w) { ++w_.live_objects; }
  virtual ~Counted() { --w_.live_objects; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  World& w_;
};

class Object final : public writefilter::wmi::Object, Counted {
 public:
  Object(World& w, Properties p, bool is_class = false) : Counted(w), props_(std::move(p)), is_class_(is_class) {}
  HResult Get(std::wstring_view name, Variant* value) override {
    auto it = props_.find(std::wstring(name));
    if (it == props_.end()) return writefilter::wmi::kNotFound;
    *value = it->second;
    return 0;
  }
  HResult Put(std::wstring_view name, const Variant& value) override {
    props_[std::wstring(name)] = value;
    return 0;
  }
  HResult GetMethod(std::wstring_view method, std::unique_ptr<writefilter::wmi::Object>* sig) override {
    if (!is_class_ || method != L"CommitFile") return writefilter::wmi::kNotFound;
    *sig = std::make_unique<Object>(w_, Properties{}, true);
    return 0;
  }
  HResult SpawnInstance(std::unique_ptr<writefilter::wmi::Object>* instance) override {
    *instance = std::make_unique<Object>(w_, Properties{});
    return 0;
  }
  const Properties& props() const { return props_; }

 private:
  Properties props_;
  bool is_class_;
};

class Enumerator final : public writefilter::wmi::Enumerator, Counted {
 public:
  Enumerator(World& w, std::vector<Properties> items) : Counted(w), items_(std::move(items)) {}
  HResult Next(std::unique_ptr<writefilter::wmi::Object>* object, std::uint32_t* returned) override {
    if (pos_ >= items_.size()) {
      *returned = 0;
      return writefilter::wmi::kFalse;
    }
    if (w_.next < 0) return w_.next;
    *object = std::make_unique<Object>(w_, items_[pos_++]);
    *returned = 1;
    return 0;
  }

 private:
  std::vector<Properties> items_;
  std::size_t pos_ = 0;
};

class Services final : public writefilter::wmi::Services, Counted {
 public:
  using Counted::Counted;
  HResult ExecQuery(std::wstring_view language, std::wstring_view query,
                    std::unique_ptr<writefilter::wmi::Enumerator>* result) override {
    if (w_.throw_std_on_query) throw std::runtime_error("fake provider exploded");
    if (w_.throw_other_on_query) throw 42;
    w_.queries.emplace_back(std::wstring(language) + L": " + std::wstring(query));
    if (w_.query < 0) return w_.query;
    const std::wstring prefix = L"SELECT * FROM ";
    const std::wstring cls(query.substr(prefix.size()));
    *result = std::make_unique<Enumerator>(w_, w_.instances[cls]);
    return 0;
  }
  HResult GetObject(std::wstring_view path, std::unique_ptr<writefilter::wmi::Object>* object) override {
    if (w_.get_class < 0) return w_.get_class;
    *object = std::make_unique<Object>(w_, Properties{{L"__CLASS", Variant::String(std::wstring(path))}}, true);
    return 0;
  }
  HResult ExecMethod(std::wstring_view path, std::wstring_view method, writefilter::wmi::Object* in) override {
    MethodCall call{std::wstring(path), std::wstring(method), {}};
    if (in) call.in_params = static_cast<Object*>(in)->props();
    w_.calls.push_back(std::move(call));
    return w_.exec_method;
  }
};

class Locator final : public writefilter::wmi::Locator, Counted {
 public:
  using Counted::Counted;
  HResult ConnectServer(std::wstring_view ns, std::unique_ptr<writefilter::wmi::Services>* services) override {
    if (ns != L"ROOT\\standardcimv2\\embedded") return writefilter::wmi::kNotFound;
    if (w_.connect < 0) return w_.connect;
    if (!w_.connect_gives_nothing) *services = std::make_unique<Services>(w_);
    return 0;
  }
};

class Com final : public writefilter::wmi::Com {
 public:
  explicit Com(World& w) : w_(w) { writefilter::wmi::SetCom(this); }
  ~Com() override { writefilter::wmi::SetCom(nullptr); }
  HResult Initialize() override {
    ++w_.initialize_calls;
    return w_.initialize;
  }
  HResult InitializeSecurity() override { return w_.security; }
  void Uninitialize() override { ++w_.uninitialize_calls; }
  HResult CreateLocator(std::unique_ptr<writefilter::wmi::Locator>* locator) override {
    if (w_.locator < 0) return w_.locator;
    *locator = std::make_unique<Locator>(w_);
    return 0;
  }
  HResult SetProxyBlanket(writefilter::wmi::Services&) override { return w_.proxy; }

 private:
  World& w_;
};

// A machine with the filter: one filter object and the C: volume in both sessions.
inline void AddUwf(World& w, bool current = true, bool next = true) {
  w.instances[L"UWF_Filter"] = {{{L"__PATH", Variant::String(L"UWF_Filter.Id=\"UWF_Filter\"")},
                                  {L"CurrentEnabled", Variant::Bool(current)},
                                  {L"NextEnabled", Variant::Bool(next)}}};
  w.instances[L"UWF_Volume"] = {{{L"__PATH", Variant::String(L"UWF_Volume.C.next")},
                                  {L"DriveLetter", Variant::String(L"C:")},
                                  {L"CurrentSession", Variant::Bool(false)}},
                                 {{L"__PATH", Variant::String(L"UWF_Volume.C.current")},
                                  {L"DriveLetter", Variant::String(L"C:")},
                                  {L"CurrentSession", Variant::Bool(true)}}};
}

}  // namespace fake_wmi
