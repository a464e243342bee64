-- Demo contents of the wound database: ward categories, groups of body parts and the body parts of each group.
CREATE TABLE "WardKubunTable" (
  "WardKubunID" integer PRIMARY KEY,
  "WardKubun"   character varying(10) NOT NULL
);
INSERT INTO "WardKubunTable" VALUES
  (1, '内科病棟'),
  (2, '外科病棟'),
  (3, '整形外科病棟'),
  (4, '回復期リハ病棟'),
  (5, '療養病棟');

CREATE TABLE "PartGroupTable" (
  "PartGroupID" integer PRIMARY KEY,
  "PartGroup"   character varying(30) NOT NULL
);
INSERT INTO "PartGroupTable" VALUES
  (1, '頭部・顔面'),
  (2, '体幹（背面）'),
  (3, '体幹（側面）'),
  (4, '上肢'),
  (5, '下肢');

CREATE TABLE "PartTable" (
  "PartGroupID" integer NOT NULL REFERENCES "PartGroupTable",
  "PartID"      integer NOT NULL,
  "PartName"    character varying(20) NOT NULL,
  PRIMARY KEY ("PartGroupID", "PartID")
);
INSERT INTO "PartTable" VALUES
  (1, 1, '後頭部'), (1, 2, '耳介'), (1, 3, '鼻'),
  (2, 1, '肩甲骨部'), (2, 2, '脊椎部'), (2, 3, '仙骨部'), (2, 4, '尾骨部'),
  (3, 1, '腸骨稜部'), (3, 2, '大転子部'),
  (4, 1, '肘'), (4, 2, '手指'),
  (5, 1, '膝'), (5, 2, '外果'), (5, 3, '内果'), (5, 4, '踵'), (5, 5, '足趾');
