#pragma once
// The function blocks of the simulated VEK204 board, on the pseudo line 5: made by
// "#VEK_FB_NEW", set through objects F001h (parameters), F003h (compute statements), F101h/
// F102h (input wiring) and "VEK_PDO_TO_PDO_MAP" (output wiring), fed by the host's records and
// by node PDOs, and evaluated once per board cycle.
//
// How a block computes is the board's own; this one does: selector result = value[index +
// offset] (0 outside 0-5); delta result = clamp((v1 x m1 / d1 - v2 x m2 / d2) x rm / rd), alert
// from the thresholds when checked; PID on floats with its integral limits; compute runs its
// statements on integers or floats as their marks say.
//
// No locks: the board calls it under its own mutex.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vek_sim {

struct SimBlock {
  std::uint32_t type = 0;
  std::array<std::uint32_t, 15> parameters{};
  std::array<std::uint64_t, 4> inputs{};
  std::array<std::uint64_t, 4> outputs{};
  std::vector<std::uint32_t> expression;
  struct InputMap {
    std::uint32_t source = 0, destination = 0;
  };
  std::vector<InputMap> input_maps;  // by sub-index - 1
  std::vector<std::pair<std::uint32_t, std::uint32_t>> output_maps;
  std::array<float, 2> pid_state{};  // integral, previous error
};

class FbEngine {
 public:
  // The value of a node PDO field the board last saw: (line, node, pdo index) -> value.
  using NodePdo = std::function<std::uint64_t(int line, int node, int pdo_index, bool transmit)>;
  // Writes bits of a node's receive PDO (line, node, pdo index, bit offset, width, value).
  using NodeWrite = std::function<void(int line, int node, int pdo_index, int offset, int width,
                                       std::uint32_t value)>;

  void Clear() { blocks_.clear(); }
  // The new block's id (1-based), 0 for an unknown type.
  int Create(std::uint32_t type);
  SimBlock* Block(int id);
  const SimBlock* Block(int id) const;
  int Count() const { return static_cast<int>(blocks_.size()); }
  // An object write on line 5; false when the block or object is unknown.
  bool WriteObject(int id, int index, int sub, std::uint32_t value);
  bool MapOutput(std::uint32_t source, std::uint32_t destination);
  // Wiring in, evaluation, wiring out.
  void Step(const NodePdo& read, const NodeWrite& write);

 private:
  void Evaluate(SimBlock& b);
  std::uint32_t Half(std::uint32_t unit, bool outputs) const;
  std::vector<SimBlock> blocks_;
};

}  // namespace vek_sim
