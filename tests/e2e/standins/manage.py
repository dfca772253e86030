#!/usr/bin/python3
"""Integration runtime stand-in: the management command that sends mail.

Run the way the health module runs the runtime's management script:

    sudo -u USER RUNTIME/.env/bin/python3 RUNTIME/integrations/manage.py \\
        execute_action --connector-name NAME --connector-action send_email \\
        --payload BASE64

The payload is Base64 of the JSON document {"params": {...}} in one of two
forms: the default form (type, subject, content, to, body_type, content_type)
or the Exchange form (subject, body, to_recipients). One e-mail goes to the
SMTP server named in sink.json next to this file ({"host": ..., "port": ...},
read from a file because sudo drops the environment).

Exit status: 0 when the message was accepted, 1 on any failure (the reason on
stderr), 2 for an action or command this runtime does not offer.
"""

import argparse
import base64
import binascii
import getpass
import json
import os
import smtplib
import sys
from email.message import EmailMessage
from email.utils import formatdate, getaddresses, make_msgid

EXIT_SENT = 0
EXIT_FAILED = 1
EXIT_UNSUPPORTED = 2

SEND_EMAIL = "send_email"
DEFAULT_FORM = ("type", "subject", "content", "to", "body_type", "content_type")
EXCHANGE_FORM = ("subject", "body", "to_recipients")
CONTENT_TYPES = ("text/plain", "text/html")
SINK_FILE = "sink.json"
DEFAULT_SENDER = "ha-health@localhost"
SMTP_TIMEOUT_SECONDS = 10


class DeliveryError(Exception):
    """A payload or a delivery this runtime cannot handle; the text says why."""


def decode_payload(text: str) -> dict:
    """The params map of a Base64 payload, checked for its outer shape."""
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as err:
        raise DeliveryError(f"payload is not valid Base64: {err}") from err
    try:
        doc = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as err:
        raise DeliveryError(f"decoded payload is not UTF-8: {err}") from err
    except json.JSONDecodeError as err:
        raise DeliveryError(f"decoded payload is not JSON: {err}") from err
    if not isinstance(doc, dict) or list(doc) != ["params"]:
        keys = list(doc) if isinstance(doc, dict) else type(doc).__name__
        raise DeliveryError(f"payload must be an object with the single key 'params', got {keys}")
    params = doc["params"]
    if not isinstance(params, dict):
        raise DeliveryError(f"'params' must be an object, got {type(params).__name__}")
    return params


def _text(params: dict, key: str) -> str:
    value = params[key]
    if not isinstance(value, str):
        raise DeliveryError(f"'{key}' must be a text, got {json.dumps(value)}")
    return value


def recipients_header(value) -> str:
    """The To header: a text as it stands, a list of texts joined by ", ".

    A text holding a JSON list (a setting stored as '["a@x", "b@x"]') counts
    as that list.
    """
    if isinstance(value, str) and value.lstrip().startswith("["):
        try:
            value = json.loads(value)
        except json.JSONDecodeError:
            pass
    if isinstance(value, str):
        header = value.strip()
    elif isinstance(value, list) and all(isinstance(v, str) for v in value):
        header = ", ".join(v.strip() for v in value)
    else:
        raise DeliveryError(f"recipients must be a text or a list of texts, got {json.dumps(value)}")
    if not [addr for _, addr in getaddresses([header]) if addr]:
        raise DeliveryError(f"no recipient address in {json.dumps(value)}")
    return header


def build_message(connector_name: str, params: dict, sender: str) -> EmailMessage:
    keys = set(params)
    if keys == set(DEFAULT_FORM):
        form = "default"
        subject = _text(params, "subject")
        body = _text(params, "content")
        to = recipients_header(params["to"])
        content_type = _text(params, "content_type")
        if content_type not in CONTENT_TYPES:
            raise DeliveryError(f"'content_type' must be one of {', '.join(CONTENT_TYPES)}, got {content_type!r}")
        _text(params, "type")
        _text(params, "body_type")
    elif keys == set(EXCHANGE_FORM):
        form = "exchange"
        subject = _text(params, "subject")
        body = _text(params, "body")
        to = recipients_header(params["to_recipients"])
        content_type = "text/html"
    else:
        raise DeliveryError(
            f"params keys {sorted(keys)} match neither the default form {list(DEFAULT_FORM)}"
            f" nor the Exchange form {list(EXCHANGE_FORM)}")

    msg = EmailMessage()
    try:
        msg["Subject"] = subject
        msg["From"] = sender
        msg["To"] = to
        msg["Date"] = formatdate(localtime=True)
        msg["Message-ID"] = make_msgid(domain="localhost")
        msg["X-Connector-Name"] = connector_name
        msg["X-Payload-Form"] = form
        # The members in the order they came, so a test can check the order too.
        msg["X-Payload-Keys"] = ",".join(params)
        msg["X-Run-As-User"] = getpass.getuser()
    except ValueError as err:  # a line break inside a header value
        raise DeliveryError(f"cannot build the message headers: {err}") from err
    msg.set_content(body, subtype=content_type.split("/", 1)[1])
    return msg


def read_sink(directory: str) -> dict:
    path = os.path.join(directory, SINK_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            sink = json.load(f)
    except (OSError, json.JSONDecodeError) as err:
        raise DeliveryError(f"cannot read the mail server settings {path}: {err}") from err
    if not isinstance(sink, dict) or not isinstance(sink.get("host"), str) \
            or not isinstance(sink.get("port"), int):
        raise DeliveryError(f"{path} must hold {{\"host\": text, \"port\": number}}, got {json.dumps(sink)}")
    return sink


def send(sink: dict, msg: EmailMessage) -> None:
    to_addrs = [addr for _, addr in getaddresses([msg["To"]]) if addr]
    try:
        with smtplib.SMTP(sink["host"], sink["port"], timeout=SMTP_TIMEOUT_SECONDS) as smtp:
            smtp.send_message(msg, from_addr=msg["From"], to_addrs=to_addrs)
    except (OSError, smtplib.SMTPException) as err:
        raise DeliveryError(f"sending to {sink['host']}:{sink['port']} failed: {err}") from err


def execute_action(args) -> int:
    if args.connector_action != SEND_EMAIL:
        print(f"connector action {args.connector_action!r} of connector {args.connector_name!r}"
              f" is not offered by this runtime (only {SEND_EMAIL!r})", file=sys.stderr)
        return EXIT_UNSUPPORTED
    try:
        params = decode_payload(args.payload)
        sink = read_sink(os.path.dirname(os.path.abspath(__file__)))
        msg = build_message(args.connector_name, params, sink.get("from", DEFAULT_SENDER))
        send(sink, msg)
    except DeliveryError as err:
        print(f"send_email with connector {args.connector_name!r} failed: {err}", file=sys.stderr)
        return EXIT_FAILED
    print(f"sent {msg['Subject']!r} to {msg['To']} through connector {args.connector_name!r}")
    return EXIT_SENT


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="manage.py", description="Integration runtime stand-in.")
    commands = parser.add_subparsers(dest="command", required=True)
    action = commands.add_parser("execute_action", help="run one action of a connector")
    action.add_argument("--connector-name", required=True)
    action.add_argument("--connector-action", required=True)
    action.add_argument("--payload", required=True, help="Base64 of {\"params\": {...}}")
    args = parser.parse_args(argv)
    return execute_action(args)


if __name__ == "__main__":
    sys.exit(main())
