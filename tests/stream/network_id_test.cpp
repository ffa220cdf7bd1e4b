/*
 * Tests the text key of common::NewNetworkID and the stream connection registry and connections
 * built on it. The key shows IPv4 and IPv4-mapped IPv6 as dotted quads and other IPv6 addresses in
 * compressed lower-case form in brackets. A host that does not parse becomes empty, and the port
 * is written as given, even when out of range. The registry tests pair InitManager with
 * SetConnection, GetConnection and DeleteConnection; the connection tests check which binds
 * NewPraxenConn refuses and what a new connection holds.
 */
#include <gtest/gtest.h>

#include "backend/common/udp.hpp"
#include "backend/stream/manager.hpp"
#include "testutil/udp.hpp"

namespace {

TEST(NetworkID, KeyTextOfEveryAddressForm) {
  struct {
    const char* ip;
    std::int64_t port;
    const char* key;
  } cases[] = {
      {"192.168.1.20", 5000, "192.168.1.20:5000"},
      {"::ffff:192.168.1.20", 5000, "192.168.1.20:5000"},
      {"::FFFF:C0A8:0114", 5000, "192.168.1.20:5000"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", 5000, "[2001:db8::1]:5000"},
      {"2001:db8:0:0:1:0:0:1", 7, "[2001:db8::1:0:0:1]:7"},    // first of equal runs
      {"2001:db8:0:1:1:1:1:1", 7, "[2001:db8:0:1:1:1:1:1]:7"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", 1, "[::]:1"},
      {"::1", 8, "[::1]:8"},
      {"::1.2.3.4", 9, "[::102:304]:9"},
      {"64:ff9b::192.0.2.33", 9, "[64:ff9b::c000:221]:9"},
      {"", 5000, ":5000"},
      {"192.168.01.20", 5000, ":5000"},   // leading zero
      {"fe80::1%eth0", 5000, ":5000"},    // zone suffix
      {"camera.local", 5000, ":5000"},
      {"1.2.3", 5000, ":5000"},
      {"256.1.1.1", 5000, ":5000"},
      {" 1.2.3.4", 5000, ":5000"},
      {"10.0.0.7", -1, "10.0.0.7:-1"},
      {"10.0.0.7", 70000, "10.0.0.7:70000"},
  };
  // Each case goes from address and port to key text; the address is streamed on failure so the
  // failing case is named.
  for (const auto& c : cases) EXPECT_EQ(common::NewNetworkID(c.ip, c.port).String(), c.key) << c.ip;
}

TEST(Registry, StoresLooksUpReplacesAndRemoves) {
  // The manager is initialised before any registry call.
  stream::InitManager();
  auto port = testutil::freeUdpPort();
  auto id = common::NewNetworkID("127.0.0.1", port);
  auto a = stream::NewPraxenConn(id);
  ASSERT_TRUE(a) << a.error().text();
  const std::string key = id.String();

  // GetConnection returns a pair whose second member says whether the key was present.
  EXPECT_FALSE(stream::GetConnection(key).second);
  stream::DeleteConnection(key);  // missing key: nothing happens
  stream::SetConnection(key, *a);
  auto [found, ok] = stream::GetConnection(key);
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, *a);

  // A closed record is still found until it is removed.
  (*a)->Close();
  // Closing a connection does not take it out of the registry; only DeleteConnection does.
  EXPECT_EQ(stream::GetConnection(key).first, *a);
  stream::DeleteConnection(key);
  EXPECT_FALSE(stream::GetConnection(key).second);
}

TEST(Connection, BindFailuresLeaveNothing) {
  auto port = testutil::freeUdpPort();
  auto first = stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port));
  ASSERT_TRUE(first);
  // A second bind to a port already bound here fails, and so do ports outside 0 to 65535.
  EXPECT_FALSE(stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port)));  // address in use
  EXPECT_FALSE(stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", -1)));
  EXPECT_FALSE(stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", 65536)));
  EXPECT_FALSE(stream::NewPraxenConn(common::NewNetworkID("192.0.2.1", 5000)));  // not a local address
  (*first)->Close();
  // Once Close has returned the port is free again.
  EXPECT_TRUE(stream::NewPraxenConn(common::NewNetworkID("127.0.0.1", port)));
}

TEST(Connection, NewRecordStartsEmpty) {
  // An empty host with port 0 still binds, and its key is ":0".
  auto conn = stream::NewPraxenConn(common::NewNetworkID("", 0));
  ASSERT_TRUE(conn) << conn.error().text();
  auto& c = **conn;
  EXPECT_EQ(c.Type.load(), stream::StreamType::Unknown);
  EXPECT_FALSE(c.Ready.load());
  EXPECT_FALSE(c.RecordingFlag.load());
  EXPECT_FALSE(c.isCutoff());
  EXPECT_TRUE(c.latestFrame().empty());
  EXPECT_EQ(c.BitrateMbps.load(), 0.0);
  EXPECT_EQ(c.PeerConnection.load(), nullptr);
  EXPECT_EQ(c.Key(), ":0");
  c.Close();
  // Close may be called again on a closed connection.
  c.Close();
}

}  // namespace
