// The reader driver's interface for its callers: the names and interfaces by
// which a reader is found, the vendor device controls with the layouts of
// their buffers, and the line rates. Programs, tests and the IFD handler take
// these from here; the drivers themselves too.
#pragma once

#include "platform/nt.h"
#include "platform/smclib.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- finding a reader
// The device interfaces every started reader enables: the smart card reader
// class, through which applications open it, and the maker's own.
#define VX7_READER_INTERFACE_GUID                                                  \
  {                                                                                \
    0x50DD5230, 0xBA8A, 0x11D1, { 0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30 } \
  }
#define VX7_VENDOR_INTERFACE_GUID                                                  \
  {                                                                                \
    0x46FEE741, 0x0692, 0x11D5, { 0x8E, 0x4A, 0x00, 0x80, 0xC8, 0x8F, 0xBD, 0xEE } \
  }
static const GUID Vx7ReaderInterfaceGuid = VX7_READER_INTERFACE_GUID;
static const GUID Vx7VendorInterfaceGuid = VX7_VENDOR_INTERFACE_GUID;

// Whether an interface registration is the reader class one.
static inline int Vx7IsReaderInterface(const GUID* Guid) {
  const GUID* r = &Vx7ReaderInterfaceGuid;
  int i;
  if (Guid->Data1 != r->Data1 || Guid->Data2 != r->Data2 || Guid->Data3 != r->Data3) return 0;
  for (i = 0; i < 8; i++)
    if (Guid->Data4[i] != r->Data4[i]) return 0;
  return 1;
}

// Each reader device is also "\Device\VX7RD<unit>", unit 0 to 3, for the SAM
// access driver, which offers the SAM slots as one device.
#define VX7_READER_NAME_PREFIX L"\\Device\\VX7RD"
#define VX7_READER_UNITS 4
#define VX7_SAM_DEVICE_NAME L"\\Device\\VX7SAM"
#define VX7_SAM_DOS_NAME L"\\DosDevices\\VX7SAM"

// The driver modules and the names they are loaded under.
#define VX7_READER_MODULE "vx7rd.so"
#define VX7_SAM_MODULE "vx7sam.so"
#define VX7_READER_DRIVER_NAME L"\\Driver\\vx7rd"
#define VX7_SAM_DRIVER_NAME L"\\Driver\\vx7sam"

// A device control sent to the SAM access device carries this many bytes
// in front of the reader's own input: the index of the reader (the n-th one
// found when the SAM access driver was loaded).
#define VX7_SAM_INDEX_BYTES 1

// ---- vendor device controls, on either slot
// Memory-card transmit: the input (at most VX7_MAX_VENDOR_INPUT bytes) goes
// to the reader's memory-card command handler as it is; the output is the
// reader's answer. STATUS_BUFFER_TOO_SMALL reports the answer's length.
#define IOCTL_SMARTCARD_MRV_MEM_TRANSMIT SCARD_CTL_CODE(2048)
// The 16 bytes of the reader's identification (its last four the firmware
// version as ASCII digits); no input.
#define IOCTL_SMARTCARD_GET_READER_TYPE SCARD_CTL_CODE(2049)
// The reader's own rate-change command (at least 3 bytes, the rate code at
// byte VX7_RATE_CODE_OFFSET); the output is the reader's answer, whose
// first byte is 0x00 when it switched, and the port follows it.
#define IOCTL_SMARTCARD_SET_BAUD_RATE SCARD_CTL_CODE(2050)

#define VX7_READER_ID_LENGTH 16
#define VX7_MAX_VENDOR_INPUT 1043  // one reader command: 1048 bytes less its 5-byte header
#define VX7_RATE_CODE_OFFSET 2
#define VX7_RATE_CODES 6
// Bit/s of rate codes 1 to VX7_RATE_CODES (index code - 1).
static const ULONG Vx7RateOfCode[VX7_RATE_CODES] = {38400, 19200, 9600, 4800, 2400, 1200};

// The protocol a memory card is selected into (SET_PROTOCOL answers it).
#define PROTOCOL_MEMORY_CARD 0x10

// ---- the serial line
#define VX7_DEFAULT_LINE_RATE 19200
// The data rates each slot offers the smart card library.
#define VX7_SLOT_DATA_RATES 3

#ifdef __cplusplus
}
#endif
