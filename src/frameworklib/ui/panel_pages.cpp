// The main panel's pages: the widget table, showing pages and the blink.

#include <memory>
#include <string>
#include <thread>

#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"

QELwidget* QELpanel::widget_table() {
  if (!widgets_) widgets_ = std::make_unique<QELwidget[]>(kWidgetCount);
  return widgets_.get();
}

namespace {

// A page to show, posted by a thread other than the user-interface thread.
struct ShowPageRequest final : platform::MessagePayload {
  std::string name;  // empty: the page shown again
};

}  // namespace

bool QELpanel::ShowPage(const char* name) {
  const std::thread::id ui = ui_thread_.load(std::memory_order_acquire);
  if (ui != std::thread::id() && ui != std::this_thread::get_id()) {
    if (name != nullptr && QELpage::Find(name) == nullptr) return false;
    auto request = std::make_unique<ShowPageRequest>();
    if (name != nullptr) request->name = name;
    platform::WindowMessage msg;
    msg.message = kShowPageMessage;
    msg.payload = std::move(request);
    return !platform::MainWindowQueue().Post(std::move(msg)).has_value();
  }
  if (name == nullptr) {
    const std::vector<QELpage*> shown = ShownPages();
    return !shown.empty() && ShowPageObject(shown.front());
  }
  return ShowPageObject(QELpage::Find(name));
}

void QELpanel::OnShowPageMessage(std::unique_ptr<platform::MessagePayload> request) {
  const auto* show = dynamic_cast<const ShowPageRequest*>(request.get());
  if (show != nullptr) ShowPage(show->name.empty() ? nullptr : show->name.c_str());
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
