#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A loopback SMTP server that keeps what it is sent in a Maildir, and its reader, for the tests
of vrelctl notify (tests/notify_test.cc).

  smtp_maildir.py serve MAILDIR PORTFILE
      Listens on 127.0.0.1 at a port the system picks, written to PORTFILE once it listens. Each
      message is kept as sent, after a line "X-Envelope: N FROM TO,..." (N counts from 0). Stops
      on SIGTERM, or by itself after 30 seconds.
  smtp_maildir.py read MAILDIR
      Parses every message (email, policy=default), in the order received, and prints for each
      its envelope, the headers a mail client shows, decoded, and the body as text, or the faults
      found: a header missing or given twice, a line over 998 bytes, a byte outside ASCII in the
      header, a Message-ID used twice.
"""
import asyncio
import email
import email.policy
import email.utils
import mailbox
import os
import re
import signal
import socket
import sys

ONCE = ["Date", "From", "To", "Subject", "Message-ID", "MIME-Version", "Content-Type",
        "Content-Transfer-Encoding"]
MESSAGE_ID = re.compile(r"^<[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+>$")


class Keeper:
    def __init__(self, box):
        self.box = box
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        head = "X-Envelope: %d %s %s\r\n" % (self.count, envelope.mail_from,
                                              ",".join(envelope.rcpt_tos))
        self.count += 1
        self.box.add(head.encode() + envelope.original_content)
        return "250 OK"


def serve(maildir, portfile):
    from aiosmtpd.smtp import SMTP

    box = mailbox.Maildir(maildir, create=True)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    keeper = Keeper(box)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(keeper, hostname="localhost", loop=loop), sock=listener))
    with open(portfile + ".new", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    os.rename(portfile + ".new", portfile)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.call_later(30, loop.stop)
    loop.run_forever()
    server.close()


def faults(raw, message):
    found = []
    head = raw.split(b"\r\n\r\n", 1)[0] if b"\r\n\r\n" in raw else raw.split(b"\n\n", 1)[0]
    if any(b > 127 for b in head):
        found.append("a byte outside ASCII in the header")
    if any(len(line) > 998 for line in raw.replace(b"\r\n", b"\n").split(b"\n")):
        found.append("a line over 998 bytes")
    for name in ONCE:
        if len(message.get_all(name, [])) != 1:
            found.append("%s %d times" % (name, len(message.get_all(name, []))))
    if message.defects:
        found.append("defects %r" % message.defects)
    if not MESSAGE_ID.match(str(message["Message-ID"] or "")):
        found.append("Message-ID %r" % str(message["Message-ID"]))
    try:
        email.utils.parsedate_to_datetime(str(message["Date"]))
    except (TypeError, ValueError):
        found.append("Date %r" % str(message["Date"]))
    return found


def read(maildir):
    box = mailbox.Maildir(maildir, create=False)
    kept = []
    for key in box.keys():
        raw = box.get_bytes(key)
        envelope, rest = raw.split(b"\r\n", 1)
        kept.append((int(envelope.split()[1]), envelope.decode(), rest))
    ids = set()
    for _, envelope, raw in sorted(kept):
        message = email.message_from_bytes(raw.replace(b"\r\n", b"\n"),
                                           policy=email.policy.default)
        print(envelope)
        for fault in faults(raw, message):
            print("FAULT " + fault)
        if str(message["Message-ID"]) in ids:
            print("FAULT Message-ID used twice")
        ids.add(str(message["Message-ID"]))
        for name in ["From", "To", "Subject", "In-Reply-To", "References", "Content-Type",
                     "Bcc"]:
            for value in message.get_all(name, []):
                print("%s: %s" % (name, value))
        print(message.get_content(), end="")
        print("----")


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        read(sys.argv[2])
