// The units' start and end work, in the design's order: the Unicode layer
// loader, the timer registry (hooks the application window), the event
// multicast (takes over twelve events), the command-action unit (registers
// two handlers with the multicast). End runs in the reverse order. Call
// after TrayLayerStart and before TrayLayerEnd.
#pragma once

void TrayModulesStart();
void TrayModulesEnd();
