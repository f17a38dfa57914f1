// Grouped syncs of a block download: while blocks arrive as answers to this node's getdata, the
// store's commits skip their own sync and durable points are taken at a bounded distance instead.
#include "log/log.h"
#include "p2p/ibd.h"
#include "p2p/node.h"

namespace kwo::p2p {

// The store's deferral changes under durableMu, so that it always matches syncsDeferred: an end
// racing a new start must not leave the store syncing every commit of a download it thinks deferred.
void Node::deferSyncsForDownload() {
  if (DB == nullptr) return;
  NodeLock lock(durableMu);
  lastDownloaded = clock->Now();
  if (syncsDeferred) return;
  if (Status st = DB->DeferSyncs(true); !st) {
    log::Infof("[Sync] grouped syncs not started: %v", st.error());
    return;
  }
  syncsDeferred = true;
  lastDurable = lastDownloaded;
}

void Node::afterDownloadedBlock(bool windowEnded) {
  if (DB == nullptr) return;
  {
    NodeLock lock(durableMu);
    const TimePoint now = clock->Now();
    if (!syncsDeferred || (!windowEnded && now - lastDurable < kDurableEvery)) return;
    lastDurable = now;
  }
  if (Status st = DB->SyncNow(); !st) log::Infof("[Sync] durable point failed: %v", st.error());
}

void Node::durableTick() {
  if (DB == nullptr) return;
  {
    NodeLock lock(durableMu);
    if (!syncsDeferred) return;
    const TimePoint now = clock->Now();
    if (now - lastDownloaded >= kDurableEvery) {
      // The download has gone quiet: its last durable point, and commits sync on their own again.
      syncsDeferred = false;
      if (Status st = DB->DeferSyncs(false); !st) log::Infof("[Sync] durable point failed: %v", st.error());
      return;
    }
    if (now - lastDurable < kDurableEvery) return;
    lastDurable = now;
  }
  if (Status st = DB->SyncNow(); !st) log::Infof("[Sync] durable point failed: %v", st.error());
}

void Node::endGroupedSyncs() {
  if (DB == nullptr) return;
  NodeLock lock(durableMu);
  if (!syncsDeferred) return;
  syncsDeferred = false;
  if (Status st = DB->DeferSyncs(false); !st) log::Infof("[Sync] durable point failed: %v", st.error());
}

}  // namespace kwo::p2p
