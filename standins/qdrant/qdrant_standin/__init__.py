"""A Qdrant stand-in: Qdrant's REST API, as qdrant-client's HTTP transport speaks it, over
qdrant-client's in-process engine on a folder that this one server process holds."""
