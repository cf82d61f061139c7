#include "print/head_client_link.h"

#include "print/head_setup.h"
#include "print/zavhc_commands.h"
#include "print/zavhc_swathe.h"

namespace print {

namespace {

class ControllerClient final : public HeadClient {
 public:
  void StartJob() override { HEAD_StartJob(); }
  // The engine names a swathe by its colour row and bank, as the link does.
  void SendSwathe(int row, int bank, int swathe, const std::uint8_t* view, std::size_t,
                  const char* name) override {
    ZavHC_SendSwathe(row, bank, swathe, view, name);
  }
  void StopPrinting() override { ::StopPrinting(); }
  bool ReadInkUsage() override {
    ZavHC_ReadInkUsage();
    return true;
  }
};

}  // namespace

HeadClient& HeadControllerClient() {
  static ControllerClient client;
  return client;
}

}  // namespace print
