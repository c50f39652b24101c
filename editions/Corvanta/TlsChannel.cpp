// The pre-shared-key TLS channel of the Corvanta edition. A request switches the sensor into TLS
// mode, runs a TLS 1.2 handshake as the server (one PSK suite) over the sensor link's record
// channel, sends one secure command, reads the answer and its StatusBlock, and switches the sensor
// back, whatever happened on the way. Every exchange takes the sensor lock on its own, so other
// traffic with the sensor can fall between the records of a request.
#include "TlsBioDev.h"

#include <mbedtls/platform_util.h>

#include "CryptoLibraryUse.h"
#include "TlsPskSetting.h"
#include "UsbTransport.h"

namespace {

// `TlsModeCommand`: command set 0x06, opcode 0x29, parameter 2 (enter TLS mode), no data.
constexpr UCHAR TlsModeCommand[] = {0x06, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
static_assert(sizeof(TlsModeCommand) == 12);
constexpr ULONG kTlsModeReplyLength = 5;
// 0xF0 frames of 69 bytes: a 5-byte header (body length 64, most significant byte first) and a
// body that starts with a command.
constexpr ULONG kTlsFrameLength = 69;
// `TlsLeaveRecord`: the same command with parameter 1 (leave TLS mode), in a frame.
constexpr UCHAR TlsLeaveRecord[kTlsFrameLength] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x29, 0x01};
// `TlsStartRecord`: command set 0x06, opcode 0x05, in a frame; it opens each handshake try.
constexpr UCHAR TlsStartRecord[kTlsFrameLength] = {0xF0, 0x00, 0x00, 0x00, 0x40, 0x06, 0x05};
static_assert(sizeof(TlsLeaveRecord) == 69 && sizeof(TlsStartRecord) == 69);
// `TlsStatusRecord`: the sensor's word after the handshake, read as its header, then its body;
// body byte 0 is the status (0 = no error), bytes 1-4 the detail.
struct TlsStatusRecord {
  UCHAR Header[5];
  UCHAR Body[64];
};
static_assert(sizeof(TlsStatusRecord) == kTlsFrameLength);
constexpr ULONG kStatusBlockLength = 5;
constexpr ULONG kMaxAnswerLength = 32;
constexpr int kHandshakeTries = 5;
constexpr DWORD kHandshakePauseMs = 200;
// The one suite offered: TLS-PSK-WITH-AES-128-CBC-SHA256.
constexpr int kTlsSuites[] = {0x00AE, 0};
constexpr unsigned char kDrbgPersonalization[] = {'t', 'l', 's', '_', 's', 'e', 'r', 'v', 'e', 'r'};
constexpr NTSTATUS kBadBuffers = static_cast<NTSTATUS>(0x80070057);  // E_INVALIDARG
constexpr int kPsaInvalidArgument = -135;
// The record channel's transfers are at most this long.
constexpr size_t kMaxRecordLength = 65536;

CSensorLink* LinkOf(void* context) {
  return context != nullptr ? *static_cast<CSensorLink**>(context) : nullptr;
}

}  // namespace

CTlsBioDev::CTlsBioDev(WDFDEVICE device) : CCodeEditionBioDev(device) { InitTlsChannel(); }

CTlsBioDev::~CTlsBioDev() { FreeTlsChannel(); }

void CTlsBioDev::InitTlsChannel() {
  mbedtls_ssl_init(&Tls);
  mbedtls_ssl_config_init(&TlsConfig);
  mbedtls_entropy_init(&Entropy);
  mbedtls_ctr_drbg_init(&Drbg);
}

// Safe whether or not the request got as far as setting the state up: every free takes an
// initialised or freed member.
void CTlsBioDev::FreeTlsChannel() {
  if (CryptoLibraryHeld) {
    CryptoLibraryRelease();
    CryptoLibraryHeld = 0;
  }
  mbedtls_ssl_free(&Tls);
  mbedtls_ssl_config_free(&TlsConfig);
  mbedtls_ctr_drbg_free(&Drbg);
  mbedtls_entropy_free(&Entropy);
}

NTSTATUS CTlsBioDev::EnterTlsMode() {
  return ControlExchange("TLS mode", TlsModeCommand, sizeof TlsModeCommand, kTlsModeReplyLength, 0);
}

NTSTATUS CTlsBioDev::LeaveTlsMode() {
  return ControlExchange("TLS leave", TlsLeaveRecord, sizeof TlsLeaveRecord, kTlsFrameLength, 5);
}

bool CTlsBioDev::SetupTlsChannel() {
  InitTlsChannel();
  int ret = mbedtls_ctr_drbg_seed(&Drbg, mbedtls_entropy_func, &Entropy, kDrbgPersonalization,
                                  sizeof kDrbgPersonalization);
  if (ret != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS random generator seed -0x%04X", SensorIdHashText,
                static_cast<unsigned>(-ret));
    return false;
  }
  // Counted, so that the request's clean-up never frees the library under another user in the
  // process (the adapter's secure connection, where both run in one process).
  if (!CryptoLibraryAcquire()) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s PSA Crypto library cannot be initialised", SensorIdHashText);
    return false;
  }
  CryptoLibraryHeld = 1;
  ret = mbedtls_ssl_config_defaults(&TlsConfig, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS defaults -0x%04X", SensorIdHashText,
                static_cast<unsigned>(-ret));
    return false;
  }
  // Set after the defaults, which would otherwise put a server back to VERIFY_NONE.
  mbedtls_ssl_conf_authmode(&TlsConfig, MBEDTLS_SSL_VERIFY_REQUIRED);
  // Without a random generator no handshake can succeed.
  mbedtls_ssl_conf_rng(&TlsConfig, mbedtls_ctr_drbg_random, &Drbg);
  mbedtls_ssl_conf_min_version(&TlsConfig, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&TlsConfig, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ciphersuites(&TlsConfig, kTlsSuites);
  mbedtls_ssl_conf_legacy_renegotiation(&TlsConfig, MBEDTLS_SSL_LEGACY_ALLOW_RENEGOTIATION);
  ret = mbedtls_ssl_setup(&Tls, &TlsConfig);
  if (ret != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS setup -0x%04X", SensorIdHashText,
                static_cast<unsigned>(-ret));
    return false;
  }
  {
    // mbedtls keeps its own copies; the local ones are wiped when they go.
    TlsPskMaterial psk;
    if (!ReadTlsPskSetting(&psk, SensorIdHashText)) return false;
    ret = mbedtls_ssl_conf_psk(&TlsConfig, psk.Key, sizeof psk.Key, psk.Identity, sizeof psk.Identity);
  }
  if (ret != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS key -0x%04X", SensorIdHashText,
                static_cast<unsigned>(-ret));
    return false;
  }
  mbedtls_ssl_set_bio(&Tls, &SensorLink, TlsBioSend, TlsBioReceive, nullptr);
  return true;
}

NTSTATUS CTlsBioDev::RunTlsHandshake() {
  if (!SetupTlsChannel()) return STATUS_UNSUCCESSFUL;
  int ret = 0;
  for (int attempt = 1; attempt <= kHandshakeTries; ++attempt) {
    UCHAR start[sizeof TlsStartRecord];
    RtlCopyMemory(start, TlsStartRecord, sizeof TlsStartRecord);
    NTSTATUS status = SensorLink->RecordIo(start, sizeof start, SENSOR_DATA_OUT);
    if (!NT_SUCCESS(status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS start record %!STATUS!", SensorIdHashText, status);
      return status;
    }
    ret = mbedtls_ssl_handshake(&Tls);
    if (ret == 0) break;
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS handshake try %d: -0x%04X", SensorIdHashText, attempt,
                static_cast<unsigned>(-ret));
    int reset = mbedtls_ssl_session_reset(&Tls);
    if (reset != 0) return reset;
    Sleep(kHandshakePauseMs);
  }
  if (ret != 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS handshake failed -0x%04X", SensorIdHashText,
                static_cast<unsigned>(-ret));
    return ret;
  }
  TlsStatusRecord record = {};
  UCHAR* body = record.Body;
  NTSTATUS status = SensorLink->RecordIo(record.Header, sizeof record.Header, SENSOR_DATA_IN);
  if (NT_SUCCESS(status)) status = SensorLink->RecordIo(record.Body, sizeof record.Body, SENSOR_DATA_IN);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS status record %!STATUS!", SensorIdHashText, status);
    return status;
  }
  // The sensor's word on its side of the handshake is only traced: the session stands.
  if (body[0] != 0)
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS status record %02X %02X %02X %02X %02X", SensorIdHashText,
                body[0], body[1], body[2], body[3], body[4]);
  return STATUS_SUCCESS;
}

bool CTlsBioDev::TlsWriteExact(const UCHAR* buffer, size_t length) {
  for (size_t taken = 0; taken < length;) {
    int ret = mbedtls_ssl_write(&Tls, buffer + taken, length - taken);
    if (ret <= 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS write -0x%04X", SensorIdHashText,
                  static_cast<unsigned>(-ret));
      return false;
    }
    taken += static_cast<size_t>(ret);
  }
  return true;
}

bool CTlsBioDev::TlsReadExact(UCHAR* buffer, size_t length) {
  for (size_t came = 0; came < length;) {
    int ret = mbedtls_ssl_read(&Tls, buffer + came, length - came);
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) continue;
    if (ret <= 0) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS read -0x%04X", SensorIdHashText,
                  static_cast<unsigned>(-ret));
      return false;
    }
    came += static_cast<size_t>(ret);
  }
  return true;
}

int CTlsBioDev::TlsBioSend(void* context, const unsigned char* buffer, size_t length) {
  CSensorLink* link = LinkOf(context);
  if (link == nullptr || buffer == nullptr || length == 0 || length > kMaxRecordLength) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  // One whole record in one bulk transfer; the record channel does not write to the buffer it sends.
  NTSTATUS status = link->RecordIo(const_cast<UCHAR*>(buffer), static_cast<ULONG>(length), SENSOR_DATA_OUT);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "TLS record of %zu bytes not sent %!STATUS!", length, status);
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  return static_cast<int>(length);
}

int CTlsBioDev::TlsBioReceive(void* context, unsigned char* buffer, size_t length) {
  CSensorLink* link = LinkOf(context);
  if (link == nullptr || buffer == nullptr || length == 0 || length > kMaxRecordLength) return kPsaInvalidArgument;
  // mbedtls asks for a record's 5-byte header, then for exactly its body.
  NTSTATUS status = link->RecordIo(buffer, static_cast<ULONG>(length), SENSOR_DATA_IN);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "TLS read of %zu bytes failed %!STATUS!", length, status);
    return MBEDTLS_ERR_SSL_TIMEOUT;
  }
  return static_cast<int>(length);
}

void CTlsBioDev::ServeSecureRequest(WDFREQUEST request, const SecureRequest& spec) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %s", SensorIdHashText, spec.Name);
  const RequestBuffers b = BuffersOf(request);
  const bool buffersOk = b.In != nullptr && b.Out != nullptr && b.InLength >= 1 && b.OutLength >= spec.MinOutput &&
                         (!spec.ExactBuffers || (b.InLength == 1 && b.OutLength == 1));
  if (!buffersOk) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s %s: buffers of %zu and %zu bytes", SensorIdHashText, spec.Name,
                b.InLength, b.OutLength);
    WdfRequestComplete(request, kBadBuffers);
    return;
  }

  ULONG_PTR written = 0;
  NTSTATUS status = EnterTlsMode();
  if (status == STATUS_SUCCESS) status = RunTlsHandshake();
  UCHAR answer[kMaxAnswerLength] = {};
  if (status == STATUS_SUCCESS) {
    UCHAR command[12] = {static_cast<UCHAR>(spec.Command), static_cast<UCHAR>(spec.Command >> 8)};
    command[10] = static_cast<UCHAR>(spec.AnswerLength);
    command[11] = static_cast<UCHAR>(spec.AnswerLength >> 8);
    if (!TlsWriteExact(command, sizeof command)) status = STATUS_UNSUCCESSFUL;
  }
  if (status == STATUS_SUCCESS && !TlsReadExact(answer, spec.AnswerLength)) status = STATUS_UNSUCCESSFUL;
  if (status == STATUS_SUCCESS) {
    UCHAR statusBlock[kStatusBlockLength] = {};
    if (!TlsReadExact(statusBlock, sizeof statusBlock)) {
      status = STATUS_UNSUCCESSFUL;
    } else if (statusBlock[0] != 0) {
      // The sensor refused the command: a failure, and the output stays as it was.
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s %s refused %02X %02X %02X %02X %02X", SensorIdHashText,
                  spec.Name, statusBlock[0], statusBlock[1], statusBlock[2], statusBlock[3], statusBlock[4]);
      status = STATUS_UNSUCCESSFUL;
    } else {
      RtlCopyMemory(b.Out, answer, spec.AnswerLength);
      written = spec.AnswerLength;
      TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "%s %s done, %u answer bytes", SensorIdHashText, spec.Name,
                  spec.AnswerLength);
    }
  }
  mbedtls_platform_zeroize(answer, sizeof answer);

  // The sensor is sent back to normal mode whatever happened, also when it refused TLS mode.
  NTSTATUS leave = LeaveTlsMode();
  if (!NT_SUCCESS(leave))
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "%s TLS mode left %!STATUS!", SensorIdHashText, leave);
  FreeTlsChannel();
  // Only the bytes actually written to the output buffer are reported.
  WdfRequestCompleteWithInformation(request, status, written);
}

void CTlsBioDev::SecureAction(WDFREQUEST request) {
  ServeSecureRequest(request, {"secure action", 0x020C, 0, 1, true});
}

void CTlsBioDev::SecureReadByte(WDFREQUEST request) {
  ServeSecureRequest(request, {"secure read byte", 0x034C, 1, 1, false});
}

void CTlsBioDev::SecureReadBlock(WDFREQUEST request) {
  ServeSecureRequest(request, {"secure read block", 0x044C, 32, 32, false});
}
