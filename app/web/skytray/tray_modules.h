// The units' start and end work, in a fixed order: the Unicode layer
// loader, the timer registry (hooks the application window), the colour
// unit (fills its table; nothing to end), the event multicast (takes over
// twelve events), the command-action unit (registers two handlers with the
// multicast). End runs in the reverse order. Call after TrayLayerStart and
// before TrayLayerEnd.
#pragma once

void TrayModulesStart();
void TrayModulesEnd();
