import json, os, urllib.error, urllib.parse, urllib.request

WEMD = "http://127.0.0.1:9110"
TOKEN = os.environ.get("WEM_API_TOKEN")  # set when wemd runs with a token ("Remote use" below)


def call(method, path, value=None):
    headers = {"content-type": "application/json"}
    if TOKEN:
        headers["authorization"] = "Bearer " + TOKEN
    body = None if value is None else json.dumps(value).encode()
    request = urllib.request.Request(WEMD + path, body, headers, method=method)
    with urllib.request.urlopen(request) as answer:
        return json.load(answer)


def reuse_or_create(kind, name, **parent):
    """The project or experiment (`kind`) named `name`, created when there is none. Names are
    unique, so when trainers create one at once, one gets it (201) and the others 500 "UNIQUE
    constraint failed": those read the list again and take the one that was made."""
    query = "?" + urllib.parse.urlencode(parent) if parent else ""

    def find():
        listed = call("GET", "/api/experiments/%s%s" % (kind, query))[kind]
        return next((item for item in listed if item["name"] == name), None)

    found = find()
    if found is None:
        try:
            found = call("POST", "/api/experiments/" + kind, dict(parent, name=name))
        except urllib.error.HTTPError as refusal:
            found = find() if refusal.code == 500 else None
            if found is None:
                raise
    return found


def register(project, experiment, run, endpoint, config=None, role="trainer", rank=None):
    """A new run of `experiment` in `project`, both reused when they exist, and its source
    served on `endpoint`: the run's id, which the source's identity names."""
    project_id = reuse_or_create("projects", project)["id"]
    experiment_id = reuse_or_create("experiments", experiment, project_id=project_id)["id"]
    run_id = call("POST", "/api/experiments/runs",
                  {"experiment_id": experiment_id, "name": run, "config": config})["id"]
    call("POST", "/api/experiments/sources", {"run_id": run_id, "attempt_id": "0", "role": role,
                                              "rank": rank, "endpoint": endpoint})
    return run_id
