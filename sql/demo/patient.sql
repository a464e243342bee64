-- Demo contents of the patient database.
CREATE TABLE "PatientTable" (
  "Patient_ID" integer PRIMARY KEY,
  "Furigana"   character varying(30),
  "Namae"      character varying(30),
  "Gender"     smallint,
  "BDay"       date
);
INSERT INTO "PatientTable" VALUES
  (1001, 'ヤマダ タロウ', '山田 太郎', 1, '1940-04-12'),
  (1002, 'サトウ ハナコ', '佐藤 花子', 2, '1935-11-03'),
  (1003, 'スズキ イチロウ', '鈴木 一郎', 1, '1952-02-29'),
  (1004, 'タナカ ミドリ', '田中 みどり', 2, '1928-07-30'),
  (1005, 'タカハシ ケン', '高橋 健', 1, '1989-01-08'),
  (1234, 'イトウ ユキ', '伊藤 雪', 2, '1970-05-03');
