// The main panel's pages: the widget table, showing pages and the blink.

#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"

QELwidget* QELpanel::widget_table() {
  if (!widgets_) widgets_ = std::make_unique<QELwidget[]>(kWidgetCount);
  return widgets_.get();
}

bool QELpanel::ShowPage(const char* name) {
  if (name == nullptr) {
    const std::vector<QELpage*> shown = ShownPages();
    return !shown.empty() && ShowPageObject(shown.front());
  }
  return ShowPageObject(QELpage::Find(name));
}

bool QELpanel::ShowPageObject(QELpage* page) {
  if (page == nullptr) return false;
  std::set<int> blink;
  QELpage::ShowIn(*this, page, widget_table(), &blink);
  std::lock_guard lock(blink_mu_);
  blink_ids_ = std::move(blink);
  return true;
}

void QELpanel::SetBlink(int id, bool on) {
  std::lock_guard lock(blink_mu_);
  if (on) {
    blink_ids_.insert(id);
  } else {
    blink_ids_.erase(id);
  }
}

void QELpanel::UpdatePages(bool tick) {
  if (tick) {
    blink_phase_ = !blink_phase_;
    QELwidget* table = widget_table();
    std::set<int> ids;
    {
      std::lock_guard lock(blink_mu_);
      ids = blink_ids_;
    }
    for (int id : ids) {
      if (id <= 0 || id >= kWidgetCount) continue;
      QELwidget& w = table[id];
      if (!w.visible) continue;
      w.blink_off = blink_phase_;
      w.Repaint();
    }
  }
  for (QELpage* p : ShownPages()) p->Update(tick);
  OnRefresh(tick);
}
