// Lets several handlers share the events of the application and screen
// objects. At the unit's start each of the twelve events below gets a
// dispatcher in its slot, and the handler the slot held is saved; the
// dispatcher calls the registered handlers and the saved one in the event's
// order. At the unit's end the saved handlers go back.
//
//  event                         list order     saved handler
//  OnMessage (while !handled)    newest first   after
//  OnIdle (while done)           newest first   after
//  OnModalBegin, OnActivate,     newest first   after
//  OnMinimize, OnShowHint,
//  OnSettingChange, Screen's two
//  OnModalEnd, OnDeactivate,     oldest first   before
//  OnRestore
// Only the idle and active-control lists take registrations; the rest only
// pass their event on. The count of handlers is read when a dispatch
// begins. GUI thread only.
#pragma once

#include "app/web/skytray/tray_app.h"

void MultiProcStart();
void MultiProcEnd();

void AddIdleHandler(TIdleEvent handler);
void RemoveIdleHandler(TIdleEvent handler);
void AddActiveControlChangeHandler(TNotifyEvent handler);
void RemoveActiveControlChangeHandler(TNotifyEvent handler);
