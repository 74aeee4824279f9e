#!/usr/bin/python3
"""Reads a message with Python's email package and prints what a reader sees.

    parse_message.py FILE

Parses FILE's bytes with email.message_from_bytes under email.policy.default
and prints one JSON object on one line, every value a string or a list of
strings: subject (decoded), from_name and from_addr, to and to_names, cc and
cc_names, bcc_present ("yes"/"no"), date (ISO 8601 with its offset),
message_id, content_type, charset, cte, body (the decoded text, line ends as
they are) and defects (every defect the parser registered, on the message or
on a header field). Exits 1 with the reason on stderr if the file cannot be
read.

The bytes parser takes 8-bit header bytes for undecodable ones, so a header
section in raw UTF-8 (RFC 6532, sent with SMTPUTF8) is read from its decoded
text; it must then be valid UTF-8. The body is always read from the bytes.
"""
import email
import email.policy
import json
import sys


def mailboxes(header):
    if header is None:
        return [], []
    return ([a.addr_spec for a in header.addresses],
            [a.display_name for a in header.addresses])


def main():
    try:
        with open(sys.argv[1], "rb") as f:
            data = f.read()
    except (IndexError, OSError) as e:
        print(f"parse_message.py: {e}", file=sys.stderr)
        return 1
    msg = email.message_from_bytes(data, policy=email.policy.default)
    header = msg
    section = data.split(b"\r\n\r\n", 1)[0]
    if any(b >= 0x80 for b in section):
        header = email.message_from_string(section.decode("utf-8") + "\r\n\r\n",
                                           policy=email.policy.default)
    defects = [f"message: {d!r}" for d in msg.defects]
    for name, value in header.items():
        defects += [f"{name}: {d!r}" for d in getattr(value, "defects", ())]
    from_addrs, from_names = mailboxes(header["from"])
    to, to_names = mailboxes(header["to"])
    cc, cc_names = mailboxes(header["cc"])
    date = header["date"]
    summary = {
        "subject": str(header["subject"]) if header["subject"] is not None else "",
        "from_name": from_names[0] if from_names else "",
        "from_addr": from_addrs[0] if from_addrs else "",
        "to": to,
        "to_names": to_names,
        "cc": cc,
        "cc_names": cc_names,
        "bcc_present": "yes" if header["bcc"] is not None else "no",
        "date": date.datetime.isoformat() if date is not None and date.datetime else "",
        "message_id": str(header["message-id"] or ""),
        "content_type": msg.get_content_type(),
        "charset": msg.get_content_charset() or "",
        "cte": str(msg["content-transfer-encoding"] or ""),
        "body": msg.get_content(),
        "defects": defects,
    }
    sys.stdout.write(json.dumps(summary, ensure_ascii=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
