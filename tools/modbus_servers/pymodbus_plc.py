#!/usr/bin/python3
"""Plays the machine's PLC with pymodbus: serves its holding registers on 127.0.0.1:<port>.

Usage: pymodbus_plc.py <port>

The map is the one of tools/modbus_plc_sim: inputs in registers 0-11, diagnostic registers 12-29
holding 0, 1, 2 ... 17, outputs in 100-111. After every write the PLC's program answers the
outputs on the inputs: register 0 = 0x0100 | the low byte of register 100; registers 1, 3 and
4-11 repeat 101, 103 and 104-111; register 2 holds 0xBEEF. Every unit id is served.
"""
import socket
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer

REGISTERS = 200


def run_program(regs):
    regs[0] = 0x0100 | (regs[100] & 0x00FF)
    regs[1] = regs[101]
    regs[2] = 0xBEEF
    regs[3] = regs[103]
    for i in range(4, 12):
        regs[i] = regs[100 + i]


class PlcBlock(ModbusSequentialDataBlock):
    """Holding registers with the PLC's program run after every write."""

    def setValues(self, address, values):  # pylint: disable=invalid-name
        super().setValues(address, values)
        run_program(self.values)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pymodbus_plc.py <port>")
    port = int(sys.argv[1])
    # A bind that fails inside the server is only logged; fail here with a clear exit instead.
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", port))
    except OSError as exc:
        sys.exit(f"pymodbus_plc: cannot listen on port {port}: {exc}")
    finally:
        probe.close()
    regs = [0] * REGISTERS
    for k in range(18):
        regs[12 + k] = k
    run_program(regs)
    slave = ModbusSlaveContext(hr=PlcBlock(0, regs), zero_mode=True)
    context = ModbusServerContext(slaves=slave, single=True)
    # Address reuse lets a restarted PLC serve its port while old connections linger.
    StartTcpServer(context=context, address=("127.0.0.1", port), allow_reuse_address=True)


if __name__ == "__main__":
    main()
