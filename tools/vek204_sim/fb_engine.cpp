#include "vek204_sim/fb_engine.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vek_sim {
namespace {

std::uint32_t HalfOf(std::uint64_t word, int half) {
  return static_cast<std::uint32_t>(word >> (half ? 32 : 0));
}
void SetHalf(std::uint64_t& word, int half, std::uint32_t v) {
  const int shift = half ? 32 : 0;
  word = (word & ~(0xFFFF'FFFFull << shift)) | static_cast<std::uint64_t>(v) << shift;
}
std::int32_t I(std::uint32_t v) { return static_cast<std::int32_t>(v); }
float F(std::uint32_t v) { return std::bit_cast<float>(v); }
std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }
// Width 32 and above is handled apart because shifting a 32-bit value by its full width is
// undefined.
std::uint32_t Mask(int width) { return width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1; }
// Multiplies before dividing to keep precision, truncating toward zero: 7 x 3 / 2 gives 10. A zero
// divisor, as in an unset parameter, gives 0.
std::int64_t Scale(std::int64_t v, std::uint32_t mul, std::uint32_t div) {
  return I(div) == 0 ? 0 : v * I(mul) / I(div);
}

}  // namespace

// Adding a block may move the others in memory, so pointers obtained from Block do not outlive a
// Create.
int FbEngine::Create(std::uint32_t type) {
  if (type < 1 || type > 4 || blocks_.size() >= 64) return 0;
  blocks_.push_back({});
  blocks_.back().type = type;
  return static_cast<int>(blocks_.size());
}

SimBlock* FbEngine::Block(int id) {
  return id >= 1 && id <= Count() ? &blocks_[static_cast<std::size_t>(id - 1)] : nullptr;
}

const SimBlock* FbEngine::Block(int id) const {
  return id >= 1 && id <= Count() ? &blocks_[static_cast<std::size_t>(id - 1)] : nullptr;
}

// Sub-indexes count from 1 and may arrive in any order: the lists grow to the highest one written
// and gaps are filled with zeros. A repeated write replaces the entry.
bool FbEngine::WriteObject(int id, int index, int sub, std::uint32_t value) {
  SimBlock* b = Block(id);
  if (!b || sub < 1) return false;
  const auto at = static_cast<std::size_t>(sub - 1);
  switch (index) {
    case 0xF001:
      if (at >= b->parameters.size()) return false;
      b->parameters[at] = value;
      return true;
    case 0xF003:
      if (at >= 64) return false;
      if (b->expression.size() <= at) b->expression.resize(at + 1);
      b->expression[at] = value;
      return true;
    case 0xF101:
    case 0xF102:
      if (at >= 64) return false;
      if (b->input_maps.size() <= at) b->input_maps.resize(at + 1);
      (index == 0xF101 ? b->input_maps[at].source : b->input_maps[at].destination) = value;
      return true;
    default:
      return false;
  }
}

// The owning block follows from the source unit, so unit 10 belongs to id 10 / 8 + 1 = 2. Entries
// are appended, so mapping the same pair twice writes it twice per cycle.
bool FbEngine::MapOutput(std::uint32_t source, std::uint32_t destination) {
  SimBlock* b = Block(static_cast<int>((source & 0x3FF) / 8 + 1));
  if (!b) return false;
  b->output_maps.emplace_back(source, destination);
  return true;
}

std::uint32_t FbEngine::Half(std::uint32_t unit, bool outputs) const {
  const std::size_t block = unit / 8, half = unit % 8;
  if (block >= blocks_.size()) return 0;
  const auto& words = outputs ? blocks_[block].outputs : blocks_[block].inputs;
  return HalfOf(words[half / 2], static_cast<int>(half % 2));
}

void FbEngine::Step(const NodePdo& read, const NodeWrite& write) {
  for (SimBlock& b : blocks_) {
    for (const SimBlock::InputMap& m : b.input_maps) {
      // Source and destination arrive as separate object writes, so an entry counts only once both
      // carry bit 31; this also skips zero-filled gaps.
      if (!(m.source & 0x8000'0000u) || !(m.destination & 0x8000'0000u)) continue;
      const bool transmit = m.source & 0x4000'0000u;
      const int line = static_cast<int>(m.source >> 24 & 7);
      const int width = static_cast<int>(m.source >> 16 & 0x3F);
      const int bit = static_cast<int>(m.source >> 11 & 0x1F);
      const std::uint32_t unit = m.source & 0x3FF;
      std::uint32_t value;
      if (line == 5) {
        value = Half(unit, transmit);
      } else {
        const std::uint64_t pdo =
            read(line, static_cast<int>(unit / 16 + 1), static_cast<int>(unit % 16 / 2), transmit);
        value = static_cast<std::uint32_t>(pdo >> ((unit % 2) * 32 + static_cast<unsigned>(bit)));
      }
      value &= Mask(width);
      const std::uint32_t dest = m.destination & 0x3FF;
      // The destination names its own block, which need not be the one holding the map; a value
      // for a block that does not exist is dropped.
      if (SimBlock* target = Block(static_cast<int>(dest / 8 + 1)))
        SetHalf(target->inputs[dest % 8 / 2], static_cast<int>(dest % 2), value);
    }
  }
  for (SimBlock& b : blocks_) Evaluate(b);
  for (SimBlock& b : blocks_) {
    for (const auto& [source, destination] : b.output_maps) {
      // The value is passed on unmasked, with its width beside it.
      const std::uint32_t value = Half(source & 0x3FF, true);
      const std::uint32_t unit = destination & 0x3FF;
      write(static_cast<int>(destination >> 24 & 7), static_cast<int>(unit / 16 + 1),
            static_cast<int>(unit % 16 / 2),
            static_cast<int>((unit % 2) * 32 + (destination >> 11 & 0x1F)),
            static_cast<int>(destination >> 16 & 0x3F), value);
    }
  }
}

void FbEngine::Evaluate(SimBlock& b) {
  const auto& in = b.inputs;
  const auto& p = b.parameters;
  auto& out = b.outputs;
  switch (b.type) {
    case 1: {  // selector
      // Summed in 64 bits so that large inputs cannot wrap into the valid range. Index 2 with
      // offset 1 gives k = 3, the upper half of in[2].
      const std::int64_t k = static_cast<std::int64_t>(I(HalfOf(in[0], 0))) + I(HalfOf(in[0], 1));
      const std::uint32_t v =
          k >= 0 && k < 6 ? HalfOf(in[static_cast<std::size_t>(1 + k / 2)], static_cast<int>(k % 2))
                          : 0;
      SetHalf(out[0], 0, v);
      break;
    }
    case 2: {  // delta
      const std::int64_t d =
          Scale(I(HalfOf(in[0], 0)), p[0], p[1]) - Scale(I(HalfOf(in[0], 1)), p[2], p[3]);
      // std::clamp needs low <= high, so the upper limit is raised to the lower one when they are
      // reversed, and the result is then the lower limit.
      const std::int64_t r =
          std::clamp<std::int64_t>(Scale(d, p[4], p[5]), I(HalfOf(in[2], 0)),
                                   std::max(I(HalfOf(in[2], 0)), I(HalfOf(in[2], 1))));
      SetHalf(out[0], 0, static_cast<std::uint32_t>(r));
      std::uint32_t alert = p[6];
      // Thresholds are compared with the difference before the final scaling and clamping. With d
      // = 60, ratio 1 / 2 and limits 0-20 the result is 20, yet an enabled upper threshold of 50
      // still raises p[8]. The lower threshold is tested first.
      if (p[9] && d < I(HalfOf(in[1], 0)))
        alert = p[7];
      else if (p[10] && d > I(HalfOf(in[1], 1)))
        alert = p[8];
      SetHalf(out[1], 0, alert);
      SetHalf(out[1], 1, static_cast<std::uint32_t>(d));
      break;
    }
    case 3: {  // PID
      // Disabling clears the history too, so a restart does not inherit an old integral or a
      // derivative step from a stale error.
      if (HalfOf(in[0], 1) == 0) {
        out = {};
        b.pid_state = {};
        break;
      }
      const auto value = static_cast<float>(Scale(I(HalfOf(in[0], 0)), p[3], p[4]));
      const float sp = p[0] ? static_cast<float>(I(HalfOf(in[1], 0))) : F(HalfOf(in[1], 0));
      const auto ffwd = static_cast<float>(Scale(I(HalfOf(in[1], 1)), p[5], p[6]));
      float e = sp - value;
      // Inside the dead band the error counts as zero, which stops the integral from growing but
      // does not reset it.
      if (std::fabs(e) < F(p[12])) e = 0;
      const float kp = F(HalfOf(in[2], 0)), ki = F(HalfOf(in[2], 1));
      const float kd = F(HalfOf(in[3], 0)), kff = F(HalfOf(in[3], 1));
      float& integral = b.pid_state[0];
      // No time step enters here, so the effect of ki and kd depends on how often Step runs. With
      // ki = 0.5 and a steady error of 10 the integral goes 5, 10, 15 until it meets its limit.
      integral = std::clamp(integral + ki * e, F(p[1]), std::max(F(p[1]), F(p[2])));
      // The derivative needs the previous error, so this must precede the store below.
      const float pp = kp * e, dd = kd * (e - b.pid_state[1]), ff = kff * ffwd;
      b.pid_state[1] = e;
      const float sum = pp + integral + dd + ff;
      const float scaled =
          I(p[8]) == 0 ? 0 : sum * static_cast<float>(I(p[7])) / static_cast<float>(I(p[8]));
      // Converting a float outside the integer range is undefined; 2e9 stays within 32 signed
      // bits, and infinities and NaN become 0.
      const float bounded = std::isfinite(scaled) ? std::clamp(scaled, -2e9f, 2e9f) : 0.0f;
      SetHalf(out[0], 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(bounded)));
      SetHalf(out[0], 1, Bits(e));
      SetHalf(out[1], 0, Bits(pp));
      SetHalf(out[1], 1, Bits(integral));
      SetHalf(out[2], 0, Bits(dd));
      SetHalf(out[2], 1, Bits(ff));
      break;
    }
    case 4: {  // compute
      // Temporaries start at zero each cycle, while outputs are loaded with their last values, so
      // a statement can accumulate into an output.
      std::array<std::uint32_t, 16> temps{};
      std::array<std::uint32_t, 8> vin{}, vout{};
      for (std::size_t i = 0; i < 8; ++i) {
        vin[i] = HalfOf(b.inputs[i / 2], static_cast<int>(i % 2));
        vout[i] = HalfOf(b.outputs[i / 2], static_cast<int>(i % 2));
      }
      std::uint32_t none = 0;
      // An index out of range reads as 0, and a store to it lands in the scratch variable and is
      // lost. Parameters are returned by reference, so a statement can change them lastingly.
      auto operand = [&](std::uint32_t kind, std::uint32_t index) -> std::uint32_t& {
        none = 0;
        switch (kind) {
          case 0:
            return index < 8 ? vin[index] : none;
          case 1:
            return index < 8 ? vout[index] : none;
          case 2:
            return index < 15 ? b.parameters[index] : none;
          default:
            return temps[index % temps.size()];
        }
      };
      for (std::uint32_t w : b.expression) {
        const char op = static_cast<char>(w & 0xFF);
        const bool df = w >> 26 & 1, lf = w >> 27 & 1, rf = w >> 28 & 1;
        // Both operands are copied before the destination is looked up, since that lookup resets
        // the scratch variable. The word 0x0040012B decodes to '+', input 0 plus input 1, into
        // output 0.
        const std::uint32_t l = operand(w >> 14 & 3, w >> 16 & 15);
        const std::uint32_t r = operand(w >> 20 & 3, w >> 22 & 15);
        std::uint32_t& dst = operand(w >> 8 & 3, w >> 10 & 15);
        // One float mark is enough to compute in floats; unmarked operands are converted by value.
        // 7.0 / 2 gives 3.5, stored as 3 if the destination is unmarked. Operators not listed give
        // 0.
        if (lf || rf || df) {
          const float a = lf ? F(l) : static_cast<float>(I(l));
          const float c = rf ? F(r) : static_cast<float>(I(r));
          float v = 0;
          switch (op) {
            case '+':
              v = a + c;
              break;
            case '-':
              v = a - c;
              break;
            case '*':
              v = a * c;
              break;
            case '/':
              v = c == 0 ? 0 : a / c;
              break;
            case '<':
              v = a < c ? 1.0f : 0.0f;
              break;
            case '>':
              v = a > c ? 1.0f : 0.0f;
              break;
            default:
              break;
          }
          if (!std::isfinite(v)) v = 0;
          dst = df ? Bits(v)
                   : static_cast<std::uint32_t>(
                         static_cast<std::int32_t>(std::clamp(v, -2e9f, 2e9f)));
        } else {
          // 64 bits hold any sum or product of two 32-bit values; the store keeps the low 32 bits,
          // so results wrap.
          const std::int64_t a = I(l), c = I(r);
          std::int64_t v = 0;
          switch (op) {
            case '+':
              v = a + c;
              break;
            case '-':
              v = a - c;
              break;
            case '*':
              v = a * c;
              break;
            case '/':
              v = c == 0 ? 0 : a / c;
              break;
            case '%':
              v = c == 0 ? 0 : a % c;
              break;
            case '&':
              v = a & c;
              break;
            case '|':
              v = a | c;
              break;
            case '^':
              v = a ^ c;
              break;
            case '<':
              v = a < c;
              break;
            case '>':
              v = a > c;
              break;
            default:
              break;
          }
          dst = static_cast<std::uint32_t>(v);
        }
      }
      // Inputs are written back as well, so a changed input that no wiring refreshes keeps its new
      // value in the next cycle.
      for (std::size_t i = 0; i < 8; ++i) {
        SetHalf(b.inputs[i / 2], static_cast<int>(i % 2), vin[i]);
        SetHalf(b.outputs[i / 2], static_cast<int>(i % 2), vout[i]);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace vek_sim
