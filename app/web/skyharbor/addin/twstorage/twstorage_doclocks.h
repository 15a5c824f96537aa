// Per-document turns and packing slots.
//
// Turns: the routes that write a document's cached container
// or start its transfer (upload_file, download_file) take the turn of its
// file id, so that two of them never interleave on one document, while work
// on other documents and every read (get_file) goes on beside them. A second
// map of the same kind orders the last steps of one file's uploads.
#pragma once

#include <map>
#include <mutex>
#include <semaphore>
#include <string>

class CDocumentLocks {
  struct Entry {
    std::mutex turn;
    int users = 0;  // holders and waiters, under m_mapLock
  };

 public:
  CDocumentLocks() = default;
  CDocumentLocks(const CDocumentLocks&) = delete;
  CDocumentLocks& operator=(const CDocumentLocks&) = delete;

  // Holds the turn of one file id from construction to destruction; waits
  // while another holder has it. Not re-entrant: a thread takes the turn of
  // a file id once.
  class Turn {
   public:
    Turn(CDocumentLocks& locks, const std::wstring& fileId);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    CDocumentLocks& m_locks;
    std::map<std::wstring, Entry>::iterator m_entry;
  };

 private:
  // An entry lives while someone holds or waits for it; the map keeps it in
  // place while others come and go.
  std::mutex m_mapLock;  // a leaf: nothing else is taken under it
  std::map<std::wstring, Entry> m_entries;
};

// Packing slots: at most `count` documents are packed at once. The encoder's
// tables take about 160 MB each and packing is bound by the processor, so
// more at once would only cost memory. Only packers wait for a slot.
class CPackingSlots {
 public:
  explicit CPackingSlots(int count) : m_free(count) {}
  CPackingSlots(const CPackingSlots&) = delete;
  CPackingSlots& operator=(const CPackingSlots&) = delete;

  // Holds one slot from construction to destruction.
  class Slot {
   public:
    explicit Slot(CPackingSlots& slots) : m_slots(slots) { m_slots.m_free.acquire(); }
    ~Slot() { m_slots.m_free.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    CPackingSlots& m_slots;
  };

 private:
  std::counting_semaphore<> m_free;
};
