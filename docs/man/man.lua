-- Turns the docs' text into man-page text (pandoc --lua-filter), so a page
-- reads well at 80 columns and what an operator copies from it is whole:
-- - a table becomes a list: the first column's cell on a line of its own,
--   the others below it (a table of four columns breaks keys and paths at
--   80 columns, or is wider than the line);
-- - keys, paths and code are never hyphenated (\%);
-- - links to the other docs name the man page that carries them, or the
--   installed file (metadata docdir);
-- - what stands between "<!-- man: omit -->" and "<!-- man: end -->" is left
--   out, with a pointer to the installed document (metadata doc).

local docdir = "/usr/share/doc/zelmord"
local doc = ""

-- The docs carried by a man page.
local pages = {
  ["service.md"] = { "zelmord", "8" },
  ["configuration.md"] = { "zelmord.conf", "5" },
  ["zelmorctl.md"] = { "zelmorctl", "1" },
}

local function nohyphen(inline)
  return { pandoc.RawInline("man", "\\%"), inline }
end

local function installed(name)
  return pandoc.Emph({ pandoc.Str(docdir .. "/" .. name) })
end

-- What a reference to the doc `name` becomes.
local function reference(name)
  local page = pages[name]
  if page then
    return { pandoc.Strong({ pandoc.Str(page[1]) }), pandoc.Str("(" .. page[2] .. ")") }
  end
  return nohyphen(installed(name))
end

local function readMeta(meta)
  if meta.docdir then docdir = pandoc.utils.stringify(meta.docdir) end
  if meta.doc then doc = pandoc.utils.stringify(meta.doc) end
end

local function omit(blocks)
  local out, skipping = {}, false
  for _, b in ipairs(blocks) do
    if b.t == "RawBlock" and b.format == "html" and b.text:match("^<!%-%- man: omit") then
      skipping = true
      table.insert(out, pandoc.Para({ pandoc.Str("Left"), pandoc.Space(), pandoc.Str("out"),
        pandoc.Space(), pandoc.Str("of"), pandoc.Space(), pandoc.Str("this"), pandoc.Space(),
        pandoc.Str("page:"), pandoc.Space(), pandoc.Str("see"), pandoc.Space(),
        installed(doc), pandoc.Str(".") }))
    elseif b.t == "RawBlock" and b.format == "html" and b.text:match("^<!%-%- man: end") then
      skipping = false
    elseif not skipping then
      table.insert(out, b)
    end
  end
  return out
end

local function cellInlines(cell)
  return pandoc.utils.blocks_to_inlines(cell.contents)
end

-- A table as a definition list: its first column as the terms. A "key"
-- table reads "Default D (accepted values): meaning"; the others give each
-- further column with its heading.
local function tableList(t)
  local head = t.head.rows[1]
  if not head then return nil end
  local heads = {}
  for i, c in ipairs(head.cells) do heads[i] = cellInlines(c) end
  local isKey = pandoc.utils.stringify(heads[1]) == "key"
  local items = {}
  for _, body in ipairs(t.bodies) do
    for _, row in ipairs(body.body) do
      local c = row.cells
      local def = {}
      local function add(inlines)
        for _, i in ipairs(inlines) do table.insert(def, i) end
      end
      if isKey then
        add({ pandoc.Str("Default"), pandoc.Space() })
        add(cellInlines(c[2]))
        add({ pandoc.Space(), pandoc.Str("(") })
        add(cellInlines(c[3]))
        add({ pandoc.Str("):") })
        for idx = 4, #c do
          add({ pandoc.Space() })
          add(cellInlines(c[idx]))
        end
      else
        for idx = 2, #c do
          if idx > 2 then add({ pandoc.Str(";"), pandoc.Space() }) end
          if heads[idx] and #heads[idx] > 0 then
            add(heads[idx])
            add({ pandoc.Str(":"), pandoc.Space() })
          end
          add(cellInlines(c[idx]))
        end
      end
      table.insert(items, { cellInlines(c[1]), { { pandoc.Plain(def) } } })
    end
  end
  return pandoc.DefinitionList(items)
end

local body = {
  Pandoc = function(d)
    d.blocks = omit(d.blocks)
    return d
  end,
  Table = tableList,
  Link = function(l)
    local name = l.target:match("^([%w._-]+%.md)$") or l.target:match("^([%w._-]+%.md)#")
    if name then return reference(name) end
  end,
  Code = nohyphen,
  Str = function(s)
    local lead, name, rest = s.text:match("^(%p*)([%w_-]+%.md)(%p*)$")
    if not name then lead, name, rest = s.text:match("^(%p*)docs/([%w_-]+%.md)(%p*)$") end
    if name then
      local out = reference(name)
      if lead ~= "" then table.insert(out, 1, pandoc.Str(lead)) end
      if rest ~= "" then table.insert(out, pandoc.Str(rest)) end
      return out
    end
    if s.text:match("/") or s.text:match("%w%.%w") then return nohyphen(s) end
  end,
}

return { { Meta = readMeta }, body }
