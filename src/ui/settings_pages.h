#pragma once
// The pages of the settings menu: general settings ("GeneralSettings"), ink set ("InkSet"),
// users and passwords ("Passwords2") and system settings ("SystemSettings"). Each shows "MenuSettings" with its own
// entry marked; a field is bound to the parameter of its id, so an edit reaches the main panel
// as that id unless the page takes it.
//
// Threads: the user-interface thread.

#include <memory>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"

struct FileListEntry;

class UI_PAGE_GeneralSettings final : public QELpage {
 public:
  static constexpr int ID_FIRST_LABEL = 1616;
  static constexpr int ID_GLUE_APPLICATION_MODE = 215;
  void Build(QELpage* target) override;
};

// The ink, colour and print switch of each colour channel, the installation of waveform files
// from the second drive, the dual-CMYK mode and, for administrators, the Fire6 settings. An ink
// or colour change downloads the waveforms to the heads on the panel's worker.
class UI_PAGE_InkSet final : public QELpage {
 public:
  static constexpr int ID_INSTALL_WAVEFORM = 161;
  static constexpr int ID_INKWAVEFORM1 = 237;
  static constexpr int ID_INKCOLOR1 = 245;
  static constexpr int ID_COLOR1 = 119;
  static constexpr int ID_DISABLE_INK1 = 253;
  static constexpr int ID_ENABLE_DUAL_CMYK_MODE = 261;
  static constexpr int ID_FIRE6_PULSES = 302;
  static constexpr const char* kWaveformFiles = "D:/Waveforms/*.wf";
  static constexpr const char* kInksFolder = "C:/Firmware/Inks/";
  static constexpr int kMaxOffered = 32;

  UI_PAGE_InkSet();
  ~UI_PAGE_InkSet() override;
  void Build(QELpage* target) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The names the install list offers from the latest listing: at most 32, none that could
  // reach outside its folder.
  std::vector<std::string> OfferedWaveforms() const;

 private:
  void InstallWaveform();
  static void DownloadWaveforms(bool force);

  std::unique_ptr<FileListEntry[]> files_;
  int file_count_ = 0;
};

class UI_PAGE_Passwords2 final : public QELpage {
 public:
  static constexpr int ID_ADDUSER = 277;
  static constexpr int ID_ADDPOWERUSER = 278;
  static constexpr int ID_ADDADMIN = 279;
  static constexpr int ID_ADDZAVADMIN = 280;
  static constexpr int ID_LOGOUT = 281;
  static constexpr int ID_LOGIN = 282;
  static constexpr int ID_CHANGEPASSWORD = 283;
  static constexpr int ID_USER = 284;
  static constexpr int ID_UPDATEPASSWORDS = 285;
  static constexpr int ID_LOGIN_REQUIRED_TO_PRINT = 286;
  static constexpr int ID_DISABLE_HTTP_AUTHENTICATION = 287;
  // The administrators' list an update takes, on the second drive.
  static constexpr const char* kAdminsUpdateFile = "D:/admins.dat";

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

 private:
  void ChangePassword();
  void UpdatePasswords();
  void ToggleHttpAuthentication();
};

class UI_PAGE_SystemSettings final : public QELpage {
 public:
  static constexpr int ID_LANGUAGE = 225;
  static constexpr int ID_PRINTERNAME = 226;
  static constexpr int ID_IPADDRESS = 227;
  static constexpr int ID_NETMASK = 228;
  static constexpr int ID_GATEWAY = 229;
  static constexpr int ID_DATE = 230;
  static constexpr int ID_TIME = 231;
  static constexpr int ID_SKIN = 232;
  static constexpr int ID_BRONTIL = 1448;

  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};
