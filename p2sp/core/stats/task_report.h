// The task's statistics reports: a running report when a fresh task starts its rounds and
// an end report with the outcome, both TypedFieldGroups records sent through tallycast's
// Stat_Task_P2S in 1,400-byte buffers.
#pragma once

#include <cstdint>

#include "p2s_fields.h"

namespace p2s {

class DownloadTask;

constexpr uint32_t kReportBufferBytes = 1400;

// Refreshes the task's statistics block from its sources and counters.
void RefreshStats(DownloadTask& task);
// Fill the report keys into a container.
void FillRunningReport(DownloadTask& task, TypedFieldGroups* groups);
void FillEndReport(DownloadTask& task, int outcome, TypedFieldGroups* groups);
// Packs the container into 1,400-byte buffers and sends each while tallycast is alive, with
// the buffer's index as record argument. Gives the last send's result, or 1 when nothing
// was sent. The container is emptied.
int SendReport(TypedFieldGroups* groups);

int ReportRunning(DownloadTask& task);
int ReportEnd(DownloadTask& task, int outcome);

}  // namespace p2s
