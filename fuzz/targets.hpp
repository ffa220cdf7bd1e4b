#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bodies of the fuzz targets: one per parser of outside input. Each takes
// the raw fuzz input, runs the parser (and what the back end does next with
// its result), and checks what must hold whatever the input. The answer is
// empty when all held, otherwise it names the broken property; the libFuzzer
// entry points trap on it, and the unit tests replay stored inputs through
// the same bodies.
namespace fuzz {

using Input = std::span<const std::uint8_t>;
using Body = std::string (*)(Input);

// base64 envelope and JSON text into each request record.
std::string RequestDecode(Input data);
// Request target of a GET endpoint: path clean-up, query, port and address.
std::string QueryParse(Input data);
// One datagram through the RTP parser.
std::string Rtp(Input data);
// A packet sequence through the RFC 2435 depacketizer.
std::string JpegDepacketizer(Input data);
// A packet sequence through stereo reassembly and processZYRAFrame.
std::string ZyraReassembly(Input data);
// A packet sequence through the H.264 Annex-B writer.
std::string H264Writer(Input data);
// A JPEG image's header.
std::string JpegHeader(Input data);
// A recording through the converter's scanning reader and splitJPEGs. The
// first byte picks the reading window.
std::string SplitJpegs(Input data);

struct Target {
  std::string_view name;  // also the folder of its corpus and regression inputs
  Body body;
};
inline constexpr Target kTargets[] = {
    {"request_decode", RequestDecode},
    {"query", QueryParse},
    {"rtp", Rtp},
    {"jpeg_depacketizer", JpegDepacketizer},
    {"zyra_reassembly", ZyraReassembly},
    {"h264_writer", H264Writer},
    {"jpeg_header", JpegHeader},
    {"split_jpegs", SplitJpegs},
};

// Inputs of the packet-sequence targets are datagrams one after another, each
// behind its length as two big-endian bytes; a length beyond the end of the
// input takes what is left.
std::vector<Input> SplitPackets(Input data);
std::vector<std::uint8_t> JoinPackets(const std::vector<std::vector<std::uint8_t>>& packets);

}  // namespace fuzz
