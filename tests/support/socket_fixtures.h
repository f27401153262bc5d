// The openings the socket tests share. A fixture's members go in the order a test would declare
// them: the Script outlives the Probe, whose workers may still record into it while it ends.
#pragma once

#include <gtest/gtest.h>

#include "support/names.h"
#include "support/socket_peer.h"
#include "support/socket_probe.h"

namespace ovtest {

// A Probe serving the accepted end of a fresh loopback connection (state 3, read thread
// running), and the plain peer on the other end. A test that gives the Script behaviours must
// set them before the worker starts, so it opens the connection itself instead.
class ServedSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Serve(sock, &peer)); }

  Script script;
  Probe sock{script};
  Plain peer;
};

// A Probe connected as a client to a plain listener on 127.0.0.1, once OnConnect has run; conn
// is the listener's accepted end.
class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener.Valid());
    ASSERT_TRUE(sock.Create(kSocketTcp, 0));
    ASSERT_TRUE(sock.Connect("127.0.0.1", listener.LocalPort()));
    conn = listener.Accept(kEventMs);
    ASSERT_TRUE(conn.Valid());
    ASSERT_TRUE(script.WaitFor(Hook::kConnect));
  }

  Plain listener = PlainListener();
  Script script;
  Probe sock{script};
  Plain conn;
};

}  // namespace ovtest
