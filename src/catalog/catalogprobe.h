#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "core/catalogstore.h"

namespace quorvi {

// Asks a catalog server, on a thread and a connection of its own, whether it answers reads of
// the tables the PLAYER tab shows. A locked table or a server that hangs keeps the probe
// waiting, never the window: the window waits a short, fixed time at most.
class CatalogProbe {
 public:
  // answered runs on context's thread; the probe must go before context does.
  CatalogProbe(const CatalogStore& store, QObject* context);
  ~CatalogProbe();
  CatalogProbe(const CatalogProbe&) = delete;
  CatalogProbe& operator=(const CatalogProbe&) = delete;

  // True when the catalog answered within limitMs (with rows or with an error of its own; a
  // server that refuses connections answers at once). Otherwise false, and late runs queued
  // once it answers; a probe still waiting from before makes it false at once.
  bool answers(int limitMs, std::function<void()> late);

  struct State;  // shared with the probing thread, which may outlive the probe

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorvi
