// The record of one transfer task as the task collector keeps it and the
// transfer list draws it. Ticks are milliseconds of GetTickCount (wrapping
// at 2^32); a record not in state "progress" keeps 0 in StartTick,
// RemainingMs, Speed and Tick.
#pragma once

#include <cstdint>
#include <string>

enum class TTaskDirection : uint8_t { tdNone = 0, tdUpload = 1, tdDownload = 2 };

struct TTaskInfo {
  std::wstring TaskId;
  std::wstring Name;          // URL-decoded
  int32_t Percent = 0;        // 100 for "finish"; otherwise "data", cut to 100
  TTaskDirection Direction = TTaskDirection::tdNone;
  uint32_t StartTick = 0;     // when the task was first seen running
  int32_t RemainingMs = 0;    // estimate; the list reads it as unsigned
  std::wstring State;         // "progress", "finish", ...
  std::wstring Description;   // URL-decoded
  int32_t BytesCurrent = 0;
  int32_t BytesTotal = 0;
  int32_t Speed = 0;          // bytes per second over the last poll interval
  uint32_t Tick = 0;          // when this record was made

  // Drawing helpers (the raw fields stay as computed): the percentage held
  // to 0..100, and whether a remaining time may be shown at all (current
  // below total and both positive).
  int32_t PercentForDrawing() const { return Percent < 0 ? 0 : Percent > 100 ? 100 : Percent; }
  bool HasRemainingTime() const { return BytesCurrent > 0 && BytesTotal > 0 && BytesCurrent < BytesTotal; }
};
