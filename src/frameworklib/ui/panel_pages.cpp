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

// What a thread other than the user-interface thread asked of the pages, carried out by the
// loop (kShowPageMessage): a page to show, or the shown pages to update.
struct PageRequest final : platform::MessagePayload {
  bool update = false;
  bool tick = false;     // update: the 500-ms tick
  std::string name;      // show: empty for the page shown again
};

bool Post(std::unique_ptr<PageRequest> request) {
  platform::WindowMessage msg;
  msg.message = QELpanel::kShowPageMessage;
  msg.payload = std::move(request);
  return !platform::MainWindowQueue().Post(std::move(msg)).has_value();
}

// True on a thread other than the panel's running loop (ui: the loop's thread, none before).
bool OffUiThread(std::thread::id ui) {
  return ui != std::thread::id() && ui != std::this_thread::get_id();
}

}  // namespace

bool QELpanel::OffUiThread() const {
  return ::OffUiThread(ui_thread_.load(std::memory_order_acquire));
}

bool QELpanel::ShowPage(const char* name) {
  if (::OffUiThread(ui_thread_.load(std::memory_order_acquire))) {
    if (name != nullptr && QELpage::Find(name) == nullptr) return false;
    auto request = std::make_unique<PageRequest>();
    if (name != nullptr) request->name = name;
    return Post(std::move(request));
  }
  if (name == nullptr) {
    const std::vector<QELpage*> shown = ShownPages();
    return !shown.empty() && ShowPageObject(shown.front());
  }
  return ShowPageObject(QELpage::Find(name));
}

void QELpanel::OnShowPageMessage(std::unique_ptr<platform::MessagePayload> request) {
  const auto* r = dynamic_cast<const PageRequest*>(request.get());
  if (r == nullptr) return;
  if (r->update)
    QELpanel::UpdatePages(r->tick);
  else
    ShowPage(r->name.empty() ? nullptr : r->name.c_str());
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
  if (::OffUiThread(ui_thread_.load(std::memory_order_acquire))) {
    auto request = std::make_unique<PageRequest>();
    request->update = true;
    request->tick = tick;
    Post(std::move(request));
    return;
  }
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
