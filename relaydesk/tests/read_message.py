#!/usr/bin/python3
"""Reads a message with Python's email package and prints what a reader sees.

    read_message.py FILE

Parses FILE's bytes with email.message_from_bytes under email.policy.default
and prints one line "KEY VALUE" for each value, in UTF-8, with backslash,
CR and LF in VALUE written as \\\\, \\r and \\n. A key with several values
(an address list, the references, the defects) has a line for each:

    subject, from_name, from_addr, to_name, to_addr, cc_name, cc_addr,
    bcc_present (yes/no), date (ISO 8601 with its offset), message_id,
    in_reply_to, reference (each identifier of References, in order),
    mime_version, content_type, charset, cte, body (the decoded text, line
    ends as they are), defect (each defect registered on the message or on
    a header field).

Exits 1 with the reason on stderr if the file cannot be read.
"""
import email
import email.policy
import re
import sys


def escape(value):
    return value.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def main():
    try:
        with open(sys.argv[1], "rb") as f:
            data = f.read()
    except (IndexError, OSError) as e:
        print(f"read_message.py: {e}", file=sys.stderr)
        return 1
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = []

    def put(key, value):
        out.append(f"{key} {escape(str(value))}")

    put("subject", msg["subject"] if msg["subject"] is not None else "")
    for field in ("from", "to", "cc"):
        header = msg[field]
        for address in (header.addresses if header is not None else ()):
            put(f"{field}_name", address.display_name)
            put(f"{field}_addr", address.addr_spec)
    put("bcc_present", "yes" if msg["bcc"] is not None else "no")
    date = msg["date"]
    put("date", date.datetime.isoformat() if date is not None and date.datetime else "")
    put("message_id", msg["message-id"] or "")
    put("in_reply_to", msg["in-reply-to"] or "")
    for reference in re.findall(r"<[^<>]*>", str(msg["references"] or "")):
        put("reference", reference)
    put("mime_version", msg["mime-version"] or "")
    put("content_type", msg.get_content_type())
    put("charset", msg.get_content_charset() or "")
    put("cte", msg["content-transfer-encoding"] or "")
    put("body", msg.get_content())
    for defect in msg.defects:
        put("defect", f"message: {defect!r}")
    for name, value in msg.items():
        for defect in getattr(value, "defects", ()):
            put("defect", f"{name}: {defect!r}")
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
