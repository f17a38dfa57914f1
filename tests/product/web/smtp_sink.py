"""An SMTP sink for the token-mail tests: listens on the given address (port 0: any), prints '+',
then the port, then one line per event on stdout: "AUTH <mechanism>" when a client authenticates
(AUTH is offered without TLS so that a client which would send credentials in the clear is seen
doing it) and "DATA <hex of the message>" for every message. Never offers STARTTLS."""
import asyncio
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        emit("DATA " + envelope.original_content.hex())
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    emit("AUTH " + mechanism)
    return AuthResult(success=True)


async def main(host, port):
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(
        lambda: SMTP(Handler(), auth_require_tls=False, authenticator=authenticator, hostname="sink"),
        host, port)
    sys.stdout.write("+" + str(srv.sockets[0].getsockname()[1]) + "\n")
    sys.stdout.flush()
    # Ends when the test closes stdin or kills the process.
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
