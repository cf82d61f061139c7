#include "cia402_sim/cia402_drive.h"

#include <vector>

namespace cia402_sim {
namespace {

// The drive model's objects as the node's dictionary entries.
std::vector<canopen_sim::ObjectDef> DictionaryObjects(const DriveConfig& config) {
  std::vector<canopen_sim::ObjectDef> objects;
  for (const ObjectInfo& o : DriveModel::Objects(config)) {
    canopen_sim::ObjectDef def;
    def.index = o.index;
    def.sub = o.sub;
    def.size = o.size;
    def.access = o.writable ? canopen_sim::Access::ReadWrite : canopen_sim::Access::ReadOnly;
    def.value = o.initial;
    def.name = o.name;
    objects.push_back(std::move(def));
  }
  return objects;
}

}  // namespace

Cia402Drive::Cia402Drive(canopen_sim::SimNetwork& network, int node_id, DriveConfig config)
    : model_(config), node_(network.AddNode(node_id, DictionaryObjects(config), "LXM32")) {
  {
    std::lock_guard lock(mu_);
    PublishLocked();
  }
  node_.SetApplication(this);
}

Cia402Drive::~Cia402Drive() { node_.SetApplication(nullptr); }

void Cia402Drive::OnWritten(canopen_sim::SimNode& node, std::uint16_t index, std::uint8_t sub) {
  const std::uint64_t value = node.ReadValue(index, sub);
  std::lock_guard lock(mu_);
  model_.Write(index, sub, value);
  PublishLocked();
}

void Cia402Drive::OnTick(canopen_sim::SimNode&, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  model_.Step(now_ms);
  PublishLocked();
}

void Cia402Drive::PublishLocked() {
  std::vector<canopen_sim::SimNode::ValueWrite> writes;
  for (const auto& [index, sub] : model_.TakeChanged())
    writes.push_back({index, sub, model_.Read(index, sub).value_or(0)});
  if (!writes.empty()) node_.WriteValues(writes);
  for (const Emergency& e : model_.TakeEmergencies()) node_.SendEmergency(e.code, e.error_register, e.data);
}

}  // namespace cia402_sim
