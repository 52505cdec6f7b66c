// Peers that die, disconnect, or send what is not the protocol.
