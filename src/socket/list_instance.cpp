#define OVCOMM_LIST_INSTANCE
#include <ovcomm/MySocket.h>

// The receive queue's list type is exported with every operation.
template class OVCOMM_API CTList<Orvanta::OvComm::MySocket::DataPacket*>;
