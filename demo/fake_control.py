"""What scripts/demo does on the cloud side: it changes and reads the Drive fake through the
fake's control endpoints, as a user of the service would through its web pages.

Usage: fake_control.py PORT COMMAND ARGS...
  code REDIRECT                     an authorisation code for the demo's client
  create-folder NAME                a folder in the drive's root; prints its id
  create PARENT NAME CONTENT        a file; prints its id
  edit PARENT NAME CONTENT          new content for the file
  rename PARENT NAME NEW_NAME
  trash PARENT NAME                 moves the file to the trash, as a user deletes it
  md5 PARENT NAME                   the file's MD5, "folder", or nothing when it is not there
  tree PARENT                       "path<TAB>md5" of everything below the folder, sorted
"""

import json
import sys
import urllib.request

FOLDER = "application/vnd.google-apps.folder"


def control(port, name, value):
    request = urllib.request.Request("http://127.0.0.1:%s/_control/%s" % (port, name),
                                     data=json.dumps(value).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.load(reply)


def children(items, parent):
    return [item for item in items
            if parent in item.get("parents", []) and not item["trashed"]]


def find(port, parent, name):
    for item in children(control(port, "drive/tree", {}), parent):
        if item["name"] == name:
            return item
    return None


def found(port, parent, name):
    item = find(port, parent, name)
    if item is None:
        sys.exit("no %s in the cloud folder" % name)
    return item["id"]


def tree(items, parent, prefix=""):
    lines = []
    for item in children(items, parent):
        path = prefix + item["name"]
        if item["mimeType"] == FOLDER:
            lines.append(path + "\tfolder")
            lines.extend(tree(items, item["id"], path + "/"))
        else:
            lines.append(path + "\t" + item.get("md5Checksum", ""))
    return lines


def main():
    port, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if command == "code":
        print(control(port, "oauth/code", {"redirect_uri": args[0]})["code"])
    elif command == "create-folder":
        print(control(port, "drive/create", {"name": args[0], "type": "folder"})["id"])
    elif command == "create":
        print(control(port, "drive/create",
                      {"parent": args[0], "name": args[1], "content": args[2]})["id"])
    elif command == "edit":
        control(port, "drive/edit", {"id": found(port, args[0], args[1]), "content": args[2]})
    elif command == "rename":
        control(port, "drive/rename", {"id": found(port, args[0], args[1]), "name": args[2]})
    elif command == "trash":
        control(port, "drive/trash", {"id": found(port, args[0], args[1])})
    elif command == "md5":
        item = find(port, args[0], args[1])
        if item is not None:
            print("folder" if item["mimeType"] == FOLDER else item.get("md5Checksum", ""))
    elif command == "tree":
        print("\n".join(sorted(tree(control(port, "drive/tree", {}), args[0]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
