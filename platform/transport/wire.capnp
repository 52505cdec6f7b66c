# The wire form of pelto.common between two processes.
#
# Each interface is an object type of the flat interface and each method one of
# its service operations, in the slot order of its callback table; each struct
# is a value type with its fields in declared order. The transport reaches
# methods and fields by position; its build checks that every position, name
# and type here matches the lists of <pelto/common_lists.h>, and prints the
# declaration the lists ask for where one does not.
#
# Arguments are those after the object's own handle, in order, and then
# `thread` and `nestedIn`, which say where a call runs: `thread` is the calling
# thread's number (any but 0, the same for its every call), and `nestedIn` 0;
# a call made while serving one of the other side's, before answering it,
# sends that call's `thread` in both, and then runs on the thread that waits
# for that call, if it waits on this connection. Any other call runs at top
# level, after the calls of the same `thread` (or, for 0, on the same object)
# that came before it. An integer out-parameter travels as the value it holds
# before the call (an argument) and after it (the result `out`), so a callee
# that does not write it leaves it as it was. Booleans travel as their byte,
# strings as their bytes, curves as their entries. An optional nested value is a pointer that is null when the field is
# absent; a null value or object handle is a null pointer.
@0xb94edef1fffa0ac0;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelto::wire");

struct Coordinates {
  left @0 :Int32;
  top @1 :Int32;
  right @2 :Int32;
  bottom @3 :Int32;
}

struct InkLimitInfo {
  inkLimitNonText @0 :Int32;
  inkLimitText @1 :Int32;
}

struct CmykCurves {
  c @0 :List(Int32);
  m @1 :List(Int32);
  y @2 :List(Int32);
  k @3 :List(Int32);
}

struct CalibrationInfo {
  textCmset @0 :Data;
  textHalftone @1 :Data;
  nonTextCmset @2 :Data;
  nonTextHalftone @3 :Data;
  graphicsCmset @4 :Data;
  graphicsHalftone @5 :Data;
  jobCurves @6 :CmykCurves;
  reapplyPreviousJobCurves @7 :UInt8;
}

struct BitmapInfo {
  cntPixelsPerScanline @0 :Int32;
  cntScanlines @1 :Int32;
  calibrationInfo @2 :CalibrationInfo;
  inkLimitInfo @3 :InkLimitInfo;
}

struct TransferInfo {
  clippingWindow @0 :Coordinates;
  rotate180 @1 :UInt8;
  is1200Dpi @2 :UInt8;
  padding @3 :Coordinates;
  isColor @4 :UInt8;
}

interface Transfer {
  openSession @0 (first :Data, second :Data, value :Int32, out :Int32, thread :UInt64, nestedIn :UInt64) -> (result :Session, out :Int32);
  addStatusListener @1 (name :Data, client :StatusClient, thread :UInt64, nestedIn :UInt64);
  removeStatusListener @2 (client :StatusClient, thread :UInt64, nestedIn :UInt64);
  initializeAfterLowPower @3 (thread :UInt64, nestedIn :UInt64);
  getFirmwareVersion @4 (thread :UInt64, nestedIn :UInt64) -> (result :Data);
  getDriverVersion @5 (thread :UInt64, nestedIn :UInt64) -> (result :Data);
  resetBoard @6 (thread :UInt64, nestedIn :UInt64);
}

interface Session {
  createBitmap @0 (info :BitmapInfo, thread :UInt64, nestedIn :UInt64) -> (result :Bitmap);
  subscribe @1 (client :TransferClient, thread :UInt64, nestedIn :UInt64);
  unsubscribe @2 (thread :UInt64, nestedIn :UInt64);
  close @3 (thread :UInt64, nestedIn :UInt64);
}

interface Bitmap {
  writeChunk @0 (first :Int32, second :Int32, third :Int32, monitor :WriteChunkMonitor, thread :UInt64, nestedIn :UInt64);
  close @1 (thread :UInt64, nestedIn :UInt64);
  prepareForTransfer @2 (info :TransferInfo, thread :UInt64, nestedIn :UInt64);
  abort @3 (thread :UInt64, nestedIn :UInt64);
}

interface WriteChunkMonitor {
  writeChunkHandled @0 (flag :UInt8, value :Int32, thread :UInt64, nestedIn :UInt64);
}

interface TransferClient {
  chunkWriteCompleted @0 (value :Int32, thread :UInt64, nestedIn :UInt64);
  bitmapPrepared @1 (bitmap :Bitmap, thread :UInt64, nestedIn :UInt64);
  transferCompleted @2 (bitmap :Bitmap, result :Int32, thread :UInt64, nestedIn :UInt64);
}

interface StatusClient {
  connected @0 (thread :UInt64, nestedIn :UInt64);
  disconnected @1 (thread :UInt64, nestedIn :UInt64);
}

# What each side offers the other: the server's transfer object, a way to wait
# until the releases a client has sent have been carried out, a goodbye that
# tells a closing client from a lost one, and a ping that a side sends when it
# has heard nothing for a while, answered at once, so that a peer that stops
# answering is found.
interface Peer {
  transfer @0 () -> (transfer :Transfer);
  settle @1 ();
  bye @2 ();
  ping @3 ();
}
