"""Reading stored documents back in the graph store tests."""


def all_docs(db, collection):
    return list(db.aql.execute("FOR d IN @@collection RETURN d", bind_vars={"@collection": collection}))
