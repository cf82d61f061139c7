#!/usr/bin/env node
// Plays the machine's PLC with jsmodbus: serves its holding registers on 127.0.0.1:<port>.
//
// Usage: node jsmodbus_plc.js <port>
//
// The map is the one of tools/modbus_plc_sim: inputs in registers 0-11, diagnostic registers
// 12-29 holding 0, 1, 2 ... 17, outputs in 100-111. After every write the PLC's program answers
// the outputs on the inputs: register 0 = 0x0100 | the low byte of register 100; registers 1, 3
// and 4-11 repeat 101, 103 and 104-111; register 2 holds 0xBEEF. Every unit id is served.
'use strict'

const net = require('net')
const modbus = require('jsmodbus')

const REGISTERS = 200

function runProgram (holding) {
  const reg = (i) => holding.readUInt16BE(2 * i)
  const set = (i, v) => holding.writeUInt16BE(v & 0xFFFF, 2 * i)
  set(0, 0x0100 | (reg(100) & 0x00FF))
  set(1, reg(101))
  set(2, 0xBEEF)
  set(3, reg(103))
  for (let i = 4; i < 12; ++i) set(i, reg(100 + i))
}

function main () {
  if (process.argv.length !== 3) {
    console.error('usage: jsmodbus_plc.js <port>')
    process.exit(2)
  }
  const port = Number(process.argv[2])
  const holding = Buffer.alloc(2 * REGISTERS)
  for (let k = 0; k < 18; ++k) holding.writeUInt16BE(k, 2 * (12 + k))
  runProgram(holding)

  const netServer = new net.Server()
  const server = new modbus.server.TCP(netServer, { holding })
  // Emitted once with the register buffer right after the write, before the answer goes out.
  server.on('postWriteMultipleRegisters', (arg) => {
    if (Buffer.isBuffer(arg)) runProgram(arg)
  })
  netServer.on('connection', (socket) => socket.setNoDelay(true))
  netServer.listen(port, '127.0.0.1', () => {
    console.log(`jsmodbus_plc listening on 127.0.0.1:${port}`)
  })
  process.on('SIGTERM', () => process.exit(0))
  process.on('SIGINT', () => process.exit(0))
}

main()
