#pragma once
// The operator pages whose own controls are not built yet: each shows the menu bar it belongs
// to, with its own entry marked, and includes the blocks it is made of, so that the screens
// can be reached and left through their menus.
//
// Threads: the user-interface thread.

#include <initializer_list>
#include <string>
#include <vector>

#include "frameworklib/ui/page.h"

class PlxPlaceholderPage : public QELpage {
 public:
  // menu: the menu page's name, null for none; entry: the id it marks.
  PlxPlaceholderPage(const char* menu, int entry, std::initializer_list<const char*> includes = {})
      : menu_(menu), entry_(entry), includes_(includes) {}
  void Build(QELpage* target) override;

 protected:
  virtual const char* Menu() const { return menu_; }
  virtual int Entry() const { return entry_; }

 private:
  const char* menu_;
  int entry_;
  std::vector<const char*> includes_;
};
