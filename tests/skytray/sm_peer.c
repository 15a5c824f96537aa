/* A minimal X session manager (XSMP over ICE, libSM's server side) for the
 * session-end test. It prints "SESSION_MANAGER=<address>" once listening,
 * then one line per event:
 *   registered | interact-request | interact-done cancel=N |
 *   save-yourself-done success=N | closed
 * A line "shutdown" on standard input asks every client to save itself for
 * a shutdown (interaction allowed); it answers interaction requests at once
 * and tells clients a cancelled shutdown is off. Ends on end of input. */
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Serves its clients from one poll loop. main accepts ICE connections into g_ice and hands their
   messages to libICE, which leads into the on_* callbacks; on_new_client enters each XSMP client
   in g_sms. Callbacks change these tables while main is working through them, so the loop takes a
   snapshot of the ready connections and checks each one again before use. A client leaves both
   tables either through on_close or, when its connection breaks, through the end of the loop. */
#define MAX_CONN 16
static IceConn g_ice[MAX_CONN]; /* every accepted ICE connection */
static int g_iceCount;
static SmsConn g_sms[MAX_CONN]; /* the XSMP clients among them */
static int g_count;
static int g_ids;

/* Flushed line by line, since output to a pipe is otherwise held back until the buffer fills. */
static void say(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

/* Accepts every host; serves both libSM's check and the ICE listeners. */
static Bool host_ok(char* host) { return True; }

/* Any previous id is dropped and a new one given. The counter keeps ids apart within a run:
   process 1234 gives its first client 1skytraytest00001234000001. */
static Status on_register(SmsConn c, SmPointer d, char* previousId) {
  char id[64];
  snprintf(id, sizeof id, "1skytraytest%08d%06d", getpid(), ++g_ids);
  free(previousId);
  say("registered");
  return SmsRegisterClientReply(c, strdup(id));
}
static void on_interact_request(SmsConn c, SmPointer d, int dialogType) {
  say("interact-request");
  SmsInteract(c);
}
static void on_interact_done(SmsConn c, SmPointer d, Bool cancel) {
  char line[64];
  snprintf(line, sizeof line, "interact-done cancel=%d", cancel ? 1 : 0);
  say(line);
  if (cancel) SmsShutdownCancelled(c);
}
/* Does nothing, but has to exist because the mask in on_new_client announces it. */
static void on_save_request(SmsConn c, SmPointer d, int type, Bool shutdown, int style, Bool fast, Bool global) {}
static void on_phase2(SmsConn c, SmPointer d) { SmsSaveYourselfPhase2(c); }
/* Only reports; no die message follows, so the client itself decides when to leave. */
static void on_save_done(SmsConn c, SmPointer d, Bool success) {
  char line[64];
  snprintf(line, sizeof line, "save-yourself-done success=%d", success ? 1 : 0);
  say(line);
}
static void on_close(SmsConn c, SmPointer d, int count, char** reasons) {
  say("closed");
  SmFreeReasons(count, reasons);
  for (int i = 0; i < g_count; ++i)
    if (g_sms[i] == c) {
      /* Fetched first, because SmsCleanUp frees c. */
      IceConn ice = SmsGetIceConnection(c);
      SmsCleanUp(c);
      /* The last entry fills the gap, so the order of the table is not kept. */
      g_sms[i] = g_sms[--g_count];
      for (int j = 0; j < g_iceCount; ++j)
        if (g_ice[j] == ice) g_ice[j] = g_ice[--g_iceCount];
      /* With negotiation off, the close does not wait for the other side's consent. */
      IceSetShutdownNegotiation(ice, False);
      IceCloseConnection(ice);
      return;
    }
}
/* The callback owns both the properties and the array that holds them. */
static void on_set_props(SmsConn c, SmPointer d, int n, SmProp** props) {
  for (int i = 0; i < n; ++i) SmFreeProperty(props[i]);
  free(props);
}
static void on_del_props(SmsConn c, SmPointer d, int n, char** names) {
  for (int i = 0; i < n; ++i) free(names[i]);
  free(names);
}
/* on_set_props keeps nothing, so the answer is an empty list. */
static void on_get_props(SmsConn c, SmPointer d) { SmsReturnProperties(c, 0, NULL); }

static Status on_new_client(SmsConn c, SmPointer d, unsigned long* mask, SmsCallbacks* cb, char** failure) {
  /* Returning 0 turns the client away; this keeps g_sms within its bounds. */
  if (g_count >= MAX_CONN) return 0;
  g_sms[g_count++] = c;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  cb->register_client.callback = on_register;
  cb->interact_request.callback = on_interact_request;
  cb->interact_done.callback = on_interact_done;
  cb->save_yourself_request.callback = on_save_request;
  cb->save_yourself_phase2_request.callback = on_phase2;
  cb->save_yourself_done.callback = on_save_done;
  cb->close_connection.callback = on_close;
  cb->set_properties.callback = on_set_props;
  cb->delete_properties.callback = on_del_props;
  cb->get_properties.callback = on_get_props;
  return 1;
}

/* A client that goes away must not take the manager with it. */
static void io_error(IceConn ice) {}

int main(void) {
  char err[256];
  /* libICE's default handler exits the process. As this one returns, a broken connection comes
     back as a status from IceProcessMessages. */
  IceSetIOErrorHandler(io_error);
  if (!SmsInitialize("skytray-test-sm", "1.0", on_new_client, NULL, host_ok, sizeof err, err)) {
    fprintf(stderr, "SmsInitialize: %s\n", err);
    return 1;
  }
  int nListen = 0;
  IceListenObj* listen = NULL;
  if (!IceListenForConnections(&nListen, &listen, sizeof err, err) || nListen == 0) {
    fprintf(stderr, "IceListenForConnections: %s\n", err);
    return 1;
  }
  /* Local (unix socket) transports only. */
  char* ids = IceComposeNetworkIdList(nListen, listen);
  char* local = NULL;
  /* strtok cuts ids in place and local points into it, so ids must stay allocated. With several
     local addresses the last one wins. */
  for (char* tok = strtok(ids, ","); tok; tok = strtok(NULL, ","))
    if (strncmp(tok, "local/", 6) == 0) local = tok;
  if (!local) return 1;
  for (int i = 0; i < nListen; ++i) IceSetHostBasedAuthProc(listen[i], host_ok);
  printf("SESSION_MANAGER=%s\n", local);
  fflush(stdout);

  for (;;) {
    /* Slot 0 is standard input, then come up to 8 listeners, then the connections in the order of
       g_ice. */
    struct pollfd fds[1 + 8 + MAX_CONN];
    int n = 0;
    fds[n].fd = 0;
    fds[n++].events = POLLIN;
    for (int i = 0; i < nListen && i < 8; ++i) {
      fds[n].fd = IceGetListenConnectionNumber(listen[i]);
      fds[n++].events = POLLIN;
    }
    for (int i = 0; i < g_iceCount; ++i) {
      fds[n].fd = IceConnectionNumber(g_ice[i]);
      fds[n++].events = POLLIN;
    }
    if (poll(fds, n, -1) < 0) continue;
    if (fds[0].revents) {
      char line[64];
      if (!fgets(line, sizeof line, stdin)) return 0;
      if (strncmp(line, "shutdown", 8) == 0)
        for (int i = 0; i < g_count; ++i) SmsSaveYourself(g_sms[i], SmSaveBoth, True, SmInteractStyleAny, False);
    }
    for (int i = 0; i < nListen && i < 8; ++i) {
      if (!fds[1 + i].revents) continue;
      IceAcceptStatus st;
      IceConn ice = IceAcceptConnection(listen[i], &st);
      if (!ice) continue;
      IceConnectStatus cs;
      /* Runs the handshake to its end before anything else is served. On an I/O error cs is still
         pending, so the check below closes the connection. */
      while ((cs = IceConnectionStatus(ice)) == IceConnectPending) {
        if (IceProcessMessages(ice, NULL, NULL) == IceProcessMessagesIOError) break;
      }
      if (cs != IceConnectAccepted || g_iceCount >= MAX_CONN) {
        IceCloseConnection(ice);
      } else {
        g_ice[g_iceCount++] = ice;
      }
    }
    /* Slot of the first connection: with 2 listeners, g_ice[0] is at fds[3]. */
    int base = 1 + (nListen < 8 ? nListen : 8);
    IceConn ready[MAX_CONN];
    int nReady = 0;
    /* Connections accepted in this round were not polled. With 2 listeners and 1 older connection
       n is 4, so a new g_ice[1] would need slot 4 and waits for the next round. */
    for (int i = 0; i < g_iceCount && base + i < n; ++i)
      if (fds[base + i].revents) ready[nReady++] = g_ice[i];
    for (int r = 0; r < nReady; ++r) {
      IceConn ice = ready[r];
      int known = 0;
      for (int j = 0; j < g_iceCount; ++j) known |= g_ice[j] == ice;
      if (!known) continue; /* closed by a callback meanwhile */
      /* After an orderly close on_close has already tidied up; only a broken connection goes on to
         the cleanup below. */
      if (IceProcessMessages(ice, NULL, NULL) != IceProcessMessagesIOError) continue;
      for (int j = 0; j < g_count; ++j)
        if (SmsGetIceConnection(g_sms[j]) == ice) {
          SmsCleanUp(g_sms[j]);
          g_sms[j] = g_sms[--g_count];
          break;
        }
      for (int j = 0; j < g_iceCount; ++j)
        if (g_ice[j] == ice) g_ice[j] = g_ice[--g_iceCount];
      IceSetShutdownNegotiation(ice, False);
      IceCloseConnection(ice);
      say("closed");
    }
  }
}
