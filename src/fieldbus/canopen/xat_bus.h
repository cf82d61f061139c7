#pragma once
// The CANopen master library's bus for the fieldbus manager: bring-up (open the card,
// initialise CAN, add, define, reset and start the nodes, run the devices' start-up, write the
// supervision objects), stop and close, and the four callbacks through which the library hands
// over received PDOs, emergency messages, node events and sync events on its own threads.
//
// One card is used. Its handle and the stopping flag are process-wide.

#include <cstdint>

class FieldBusManager;

// Called by the manager's start (machine control's thread): true with every node started;
// false with the first error recorded (401-410, 450, 451, or the device start-up's).
bool StartXatBus(FieldBusManager* manager);
// Stops the nodes (unless the manager keeps them at stop) and notes that the bus is stopping.
bool StopXatBus(FieldBusManager* manager);
// Closes the card.
bool CloseXatBoard(FieldBusManager* manager);

// The library's callbacks (its threads).
void XatRxPdoCallback(std::uint16_t board);
void XatEmcyCallback(std::uint16_t board);
void XatEventCallback(std::uint16_t board);
void XatSyncCallback(std::uint16_t board);

// When the address names the card, tries to open it up to 10 times, 1 s apart; true when it
// opened (it then stays open).
bool ProbeIxxatBoard(const char* address);

// The open card's handle; 0 while none is open.
std::uint16_t XatBoard();
