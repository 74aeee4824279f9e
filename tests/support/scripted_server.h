// A scripted TCP server for client tests.
//
// The server listens on 127.0.0.1 on an ephemeral port and plays one script
// per accepted connection, in order of acceptance: connection i runs
// scripts[i]; connections beyond the last script are accepted and closed at
// once. Every connection is served on its own thread, so a client that opens
// a second connection while the first one is still open is served too.
//
// Everything the client sends is recorded, during the script and after it,
// until the connection ends. Bytes are never interpreted, so NULs, bare CR and
// bare LF pass through untouched.
//
// Awaits work on a cursor into the bytes received on the connection:
//   * AwaitLine() waits for the next CRLF after the cursor and moves the
//     cursor past it. A line that arrived before the await counts, so a
//     pipelining client is answered line by line.
//   * AwaitBytes(m) waits until m occurs in the bytes after the cursor and
//     moves the cursor past the match. The match may begin in the last
//     m.size()-1 bytes before the cursor as long as it ends after it, the way
//     a mail server sees the end of data: with the cursor just past
//     "DATA\r\n", AwaitBytes("\r\n.\r\n") is satisfied by a lone ".\r\n".
// If the client closes (or resets) the connection while an await is pending,
// the script ends there.
//
// When a script ends without Close() or Reset(), the server keeps reading
// until the client closes, then closes its side.
//
// TLS (OpenSSL, where PWTEST_TLS is defined; on other builds a server given
// any TLS throws std::runtime_error from its constructor): StartTls() runs
// the server side of a handshake at that point of the script, and with
// TlsOptions::implicit every connection begins with one. From then on every
// step works over TLS: Send and SendSplit write records (one per write or
// piece), awaits and the record see the client's plaintext, Close() sends
// close_notify before its FIN, Reset() and Silence() are as in clear. Bytes
// a script sends before StartTls() go in clear, so a reply injected after a
// go-ahead ("220 go ahead\r\n250 injected\r\n", then StartTls()) reaches the
// client unencrypted. Received() holds what came in clear, then the
// decrypted bytes. A handshake that fails (the client refuses the
// certificate, say) ends the script: the reason goes to Tls(conn).failure and
// the server closes the connection as Close() does, without recording what
// comes meanwhile.
// The context is TLS 1.2 at least, with OpenSSL's default ciphers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pwtest {

// A certificate for the server to present: PEM files (TestPki makes them).
struct ServerCert {
  std::string chainFile;  // the leaf first, then any certificates sent with it
  std::string keyFile;
};

struct Step {
  enum class Kind { Send, SendSplit, Pause, AwaitLine, AwaitBytes, Reply, Answer, Close, Reset, Silence, Stall, Repeat, StartTls };
  Kind kind = Kind::Silence;
  std::string bytes;  // Send, SendSplit, Repeat, AwaitBytes (marker), Reply (line without CRLF)
  // Answer: the bytes to send for the line received (without its CR LF).
  std::function<std::string(const std::string&)> answer;
  size_t piece = 0;   // SendSplit
  int ms = 0;         // SendSplit (pause between pieces), Pause
  ServerCert cert;    // StartTls (empty: the server's TlsOptions::cert)
};

// One write of these bytes.
Step Send(std::string bytes);
// Writes the bytes in pieces of `piece` bytes (0 means all at once), pausing
// pauseMs between pieces. TCP_NODELAY is set, so pieces leave separately.
Step SendSplit(std::string bytes, size_t piece, int pauseMs);
Step Pause(int ms);
Step AwaitLine();
Step AwaitBytes(std::string marker);
// AwaitLine() followed by Send(line + "\r\n").
Step Reply(std::string line);
// AwaitLine(), then Send of what `answer` makes of the line (without its
// CR LF): a server side that computes its reply, as a login exchange needs.
// The function runs on the connection's thread.
Step Answer(std::function<std::string(const std::string& line)> answer);
// Orderly close: sends FIN, keeps reading (and recording) for up to 200 ms or
// until the client closes too, then closes the socket. The script ends here.
Step Close();
// Abortive close (SO_LINGER {1, 0}): the client sees ECONNRESET.
Step Reset();
// Sends nothing more; keeps reading until the client closes or the server is
// destroyed. Steps after it are never run.
Step Silence();
// Sends the bytes again and again, without end, until the client closes or
// the server is destroyed: an endless response. Steps after it are never run.
Step Repeat(std::string bytes);
// Neither sends nor reads any more, so the client's writes stop going out once
// the socket buffers are full; lasts until the server is destroyed.
Step Stall();

// The server side of a TLS handshake, with the server's certificate
// (TlsOptions::cert) or the one given. The bytes the client sent after the
// last await are taken as the start of its handshake (a client may send its
// hello while a Pause runs) and are not recorded, so await every line that
// comes in clear first.
Step StartTls();
Step StartTls(ServerCert cert);

// The steps of `first`, then those of `more`.
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more);

// The bytes of this process resident in memory now (Linux; 0 elsewhere).
long ResidentBytes();

struct TlsOptions {
  ServerCert cert;        // for StartTls() steps without a certificate of their own
  bool implicit = false;  // every connection begins with StartTls(): TLS from the first byte
};

// What the TLS layer saw on one connection.
struct TlsRecord {
  bool established = false;  // a handshake completed
  std::string failure;       // why the handshake, or a record after it, failed
                             // (OpenSSL's reason: "tlsv1 alert unknown ca"), else ""
  std::string version;       // "TLSv1.3", "TLSv1.2"; "" before a handshake completes
  std::string serverName;    // the name the client asked for (SNI), "" if none
  bool closeNotify = false;  // the client's close_notify arrived
};

// True where the scripted server was built with TLS.
bool ScriptedServerHasTls();

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script);
  explicit ScriptedServer(std::vector<std::vector<Step>> scripts);
  // Loads the certificates of tls and of every StartTls() step up front;
  // throws std::runtime_error if one cannot be used.
  ScriptedServer(std::vector<Step> script, TlsOptions tls);
  ScriptedServer(std::vector<std::vector<Step>> scripts, TlsOptions tls);
  // Stops at once, whatever the scripts are doing, closes every socket and
  // joins every thread.
  ~ScriptedServer();

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const;
  std::string host() const;  // "127.0.0.1:PORT"

  // Waits until connection `conn` has been accepted and has ended (client
  // closed it, reset it, or the script closed it), then returns every byte
  // the client sent on it. After timeoutMs returns whatever has arrived.
  std::string Received(size_t conn = 0, int timeoutMs = 15000);
  std::string ReceivedSoFar(size_t conn = 0) const;
  // Waits until the bytes received on `conn` contain marker; false after
  // timeoutMs.
  bool WaitReceived(const std::string& marker, size_t conn = 0, int timeoutMs = 15000);
  size_t Accepted() const;
  // The TLS record of `conn`, once it has ended (or after timeoutMs, as far
  // as it got).
  TlsRecord Tls(size_t conn = 0, int timeoutMs = 15000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 with nothing listening on it, for "connection refused"
// tests.
uint16_t UnusedPort();

}  // namespace pwtest
