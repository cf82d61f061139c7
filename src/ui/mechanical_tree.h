#pragma once
// The mechanical parameters tree ("MechanicalParametersTree"): the technician's service page of
// the machine's mechanical parameters, grouped in collapsible nodes of which one at a time is
// open, with a column of device switches at the right. Which nodes and rows exist follows the
// model, the options and the access level; only the first 20 rows of the tree are shown. Its
// commands move the carriage height to stored positions, search the wiper's down position,
// set the roll-diameter sensors from their reading, start the carriage speed calibration
// ("SpeedCalibration") and restart machine control. On models 10, 11 and 14 it includes the
// winder test buttons ("UnWinderTestPage").
//
// Threads: the user-interface thread; "Find it" and "Find diameters" run on the panel's worker.
// The tree's counters belong to the build on the user-interface thread.

#include <cstdint>

#include "frameworklib/ui/page.h"

struct ScaledPoint;

class UI_PAGE_MechanicalParametersTree final : public QELpage {
 public:
  static constexpr int ID_TREE1 = 1510, ID_TITLE1 = 1543, ID_TEXT1 = 1616, ID_UNIT1 = 1648;
  static constexpr int kWindowRows = 20;
  static constexpr int ID_START_CALIBRATION = 944;
  static constexpr int ID_FIND_WIPER_DOWN = 1030;
  static constexpr int ID_RECONNECT = 1447;

  void Build(QELpage* target) override;
  void OnEnter() override;
  bool OnCommand(int id, bool async) override;
  bool OnControl(int id, bool async) override;

  // Row builders. AddNode: true when the node is open (the caller adds its rows).
  bool AddNode(bool with_expander, const char* text, int switch_id, const char* switch_caption);
  int AddParameter(const char* label, int id1, const char* caption1, int style1, int id2,
                   const char* caption2, int style2, const char* unit);
  void AddTripleRow(const char* label, int id1, const char* caption1, int style1, int id2,
                    const char* caption2, int style2, int id3, const char* caption3, int style3,
                    const char* unit);
  void AddParameterShort(const char* label, int id, int style, const char* unit);

  // The open node (0: none); it survives page changes.
  static int OpenNode();
  static void SetOpenNode(int node);

 private:
  void AddDevices();
  void AddTree();
  void FindWiperDownPosition();
  void SetDiameterSensor(int id);
  void CalibrateCarriageSpeed();
};

// The calibration of a roll-diameter sensor from its reading at a known distance: the distance
// d = raw x 650 / 10000 mm, A = trunc(10000 d), B = trunc(2 d) + 74, slope = (74 - B) /
// trunc(A / 650), offset = B. ok is false (nothing to store) when trunc(A / 650) is 0.
struct DiameterSensorSet {
  bool ok = false;
  double distance = 0, slope = 0, offset = 0;
};
DiameterSensorSet DiameterSensorFromDistance(double distance_mm);

// The carriage speed calibration's progress lines.
class UI_PAGE_SpeedCalibration final : public QELpage {
 public:
  static constexpr int ID_TEXT1 = 1616, ID_RESULT1 = 1626, ID_DONE = 945;
  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};

// The built-in winder and unwinder test buttons, included by the tree.
class UI_PAGE_UnWinderTestPage final : public QELpage {
 public:
  static constexpr int ID_MEDIA_FEED_REV = 104, ID_UP = 1471, ID_DOWN = 1472,
                       ID_MEDIA_FEED_FWD = 103, ID_AUTO_MODE = 1680, ID_FIND_DIAMETERS = 1683;
  void Build(QELpage* target) override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};
